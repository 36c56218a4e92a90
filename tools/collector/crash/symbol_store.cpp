#include "crash/symbol_store.h"

#include "report/file_name_rule.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace wcrash::collector {
namespace {

namespace fs = std::filesystem;

// A file's bytes, mapped read-only for as long as the object lives.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* mapped = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                data_ = static_cast<const char*>(mapped);
                size_ = size_t(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool ok() const { return data_ != nullptr; }
    std::string_view bytes() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

// Identities are hexadecimal by construction; anything else never names a folder.
bool isIdentity(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lowerName(std::string name) {
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::optional<std::string> nameFolder(const std::string& fileName) {
    const auto stored = storedFileName(lowerName(fileName));
    if (!stored) return std::nullopt;
    return "name-" + *stored;
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string& one, const std::string& other) {
    const MappedFile a(one), b(other);
    return a.ok() && b.ok() && a.bytes() == b.bytes();
}

// Replaces `target` by a second name of `source`.
bool linkInto(const fs::path& source, const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path target = folder / name, temporary = folder / ("." + name + ".new");
    fs::remove(temporary, ec);
    if (::link(source.c_str(), temporary.c_str()) != 0) return false;
    fs::rename(temporary, target, ec);
    return !ec;
}

}  // namespace

std::unique_ptr<SymbolStore> SymbolStore::open(const std::string& directory, std::string& error) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec || !fs::is_directory(directory)) {
        error = "cannot create " + directory + ": " + ec.message();
        return nullptr;
    }
    return std::unique_ptr<SymbolStore>(new SymbolStore(directory));
}

std::optional<StoredSymbolFile> SymbolStore::add(const std::string& path, const std::string& uploadedName,
                                                 bool replace, std::string& error) {
    const auto name = storedFileName(uploadedName);
    if (!name) {
        error = "refused file name";
        return std::nullopt;
    }
    StoredSymbolFile stored;
    stored.storedName = *name;
    {
        const MappedFile file(path);
        if (!file.ok()) {
            error = "cannot read the uploaded file";
            return std::nullopt;
        }
        const auto info = readDebugFile(file.bytes(), error);
        if (!info) return std::nullopt;
        error = outsideReference(*info);
        if (!error.empty()) return std::nullopt;
        stored.info = *info;
    }
    const DebugFileInfo& info = stored.info;
    if (!isIdentity(info.debugId) && info.codeId.empty()) {
        error = "the file carries no build id or CodeView identity";
        return std::nullopt;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    const fs::path home = fs::path(directory_) / (isIdentity(info.debugId) ? info.debugId : "code-" + info.codeId);
    fs::create_directories(home, ec);
    const fs::path target = home / *name, temporary = home / ("." + *name + ".new");
    if (fs::exists(target, ec)) {
        if (sameBytes(path, target.string())) return stored;
        if (!replace) {
            stored.keptExisting = true;
            return stored;
        }
        stored.replaced = true;
    }
    fs::rename(path, temporary, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(path, temporary, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec) fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        error = "cannot store the file";
        return std::nullopt;
    }
    // Second names for the modules whose dumps carry no identity. A PDB is found by its
    // identity alone, so only programs get them.
    if (info.kind != DebugFileKind::pdb) {
        if (!info.codeId.empty() && isIdentity(info.debugId)) linkInto(target, fs::path(directory_) / ("code-" + info.codeId), *name);
        if (const auto folder = nameFolder(*name)) linkInto(target, fs::path(directory_) / *folder, *name);
    }
    return stored;
}

std::optional<SymbolFile> SymbolStore::fromFolder(const std::string& folder) const {
    std::error_code ec;
    const fs::path dir = fs::path(directory_) / folder;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    // The program (ELF or PE) is what llvm-symbolizer opens; a PDB of that identity is read
    // in process, and resolves the module alone when no program is there.
    std::optional<SymbolFile> program;
    std::string pdb;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.' || !entry.is_regular_file(ec)) continue;
        const MappedFile file(entry.path().string());
        std::string error;
        const auto info = file.ok() ? readDebugFile(file.bytes(), error) : std::nullopt;
        if (info && info->kind == DebugFileKind::pdb) {
            if (info->debugId == folder && (pdb.empty() || entry.path().string() < pdb)) pdb = entry.path().string();
            continue;
        }
        // Files stored before debug links were checked are never handed to the symbolizer.
        if (program || !info || !outsideReference(*info).empty()) continue;
        // A PE whose PDB path has folders in it, without that PDB beside it, would make
        // llvm-symbolizer open the path itself, outside the store (Windows paths are plain
        // names here, opened in the file's folder).
        if (info->kind == DebugFileKind::pe && info->pdbPath.find('/') != std::string::npos) {
            const std::string beside = pdbFileName(*info);
            if (beside.empty() || beside == "." || beside == ".." || !fs::is_regular_file(dir / beside, ec)) continue;
        }
        program = SymbolFile{entry.path().string(), info->imageBase, {}};
    }
    if (!program && pdb.empty()) return std::nullopt;
    SymbolFile file = program ? *program : SymbolFile{pdb, 0, {}};
    file.pdbPath = pdb;
    return file;
}

std::optional<SymbolFile> SymbolStore::lookup(const MinidumpModule& module) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (isIdentity(module.identity.debugId)) {
        if (auto file = fromFolder(module.identity.debugId)) return file;
    }
    if (module.timeDateStamp != 0) {
        if (auto file = fromFolder("code-" + codeIdFromImage(module.timeDateStamp, module.size))) return file;
    }
    // Without an identity the name is all there is: the latest upload of that name.
    if (module.identity.debugId.empty()) {
        if (const auto folder = nameFolder(module.fileName())) return fromFolder(*folder);
    }
    return std::nullopt;
}

}  // namespace wcrash::collector
