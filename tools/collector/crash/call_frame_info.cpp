/*
 * Turns DWARF call-frame sections into unwind rows and recovers a caller's registers from them.
 * load() copies the sections, and parse() walks each one, linking every FDE it keeps to a CIE that
 * is read on first demand; the FDEs are then sorted by start. find() picks the FDEs around an
 * address, and execute() runs the CIE's instructions and then the FDE's over one State to get the
 * row. callFrameUnwinder() wraps this for a stack walk: it maps a process address to a file
 * address, computes the CFA and applies the row's rules. The byte reading goes through Cursor,
 * whose ok() has to be checked before a value is used.
 */
#include "crash/call_frame_info.h"

#include "crash/file_sections.h"

#include <algorithm>
#include <map>

namespace wcrash::collector {
namespace {

// Pointer encodings (DW_EH_PE_*).
constexpr uint8_t kOmit = 0xff;
// The bits under mask 0x70 say what a pointer counts from, the low four its format. So 0x1b is
// this base with format 0x0b, a signed four-byte distance from the field itself.
constexpr uint8_t kPcRelative = 0x10;
constexpr uint8_t kIndirect = 0x80;

// A bounded reader of one range of bytes: a read past `end` clears ok() and gives 0.
class Cursor {
public:
    // Only `end` is clamped to the data. `pos` may lie past it: left() is then 0 and atEnd() true,
    // so the first read fails instead of indexing outside.
    Cursor(std::string_view data, size_t pos, size_t end) : data_(data), pos_(pos), end_(std::min(end, data.size())) {}

    size_t pos() const { return pos_; }
    size_t end() const { return end_; }
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ >= end_; }
    size_t left() const { return pos_ < end_ ? end_ - pos_ : 0; }
    // Clears the flag but leaves the position, unlike failed(), which also moves to the end.
    void fail() { ok_ = false; }

    // Little-endian, whatever the host: bytes 34 12 give 0x1234. The width is checked before a
    // byte is touched. It must be at most 8, or the shift would exceed the 64-bit value.
    uint64_t fixed(unsigned width) {
        if (width > left()) return failed();
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value |= uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        pos_ += width;
        return value;
    }
    uint8_t u8() { return uint8_t(fixed(1)); }
    // Seven bits a byte, lowest first, the top bit meaning that more follow: 90 01 gives 0x10 + (1
    // << 7) = 144. Bytes past the 64th bit are still consumed but add nothing, so an overlong
    // number leaves the cursor at the right place and never shifts by 64 or more.
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (atEnd()) return failed();
            const auto byte = static_cast<unsigned char>(data_[pos_++]);
            if (shift < 64) value |= uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
    }
    int64_t sleb() {
        uint64_t value = 0;
        unsigned shift = 0;
        unsigned char byte = 0;
        do {
            if (atEnd()) return int64_t(failed());
            byte = static_cast<unsigned char>(data_[pos_++]);
            if (shift < 64) value |= uint64_t(byte & 0x7f) << shift;
            shift += 7;
        } while (byte & 0x80);
        // Bit 0x40 of the last byte is the sign, spread over the bits not yet filled: the single
        // byte 0x78 is 120, and with bits 7 and up set it becomes -8. A number that already filled
        // 64 bits has nothing left to extend.
        if (shift < 64 && (byte & 0x40)) value |= ~uint64_t(0) << shift;
        return int64_t(value);
    }
    // The size is compared as 64 bits before it is narrowed to size_t, so a huge length from the
    // file cannot shrink into a plausible one.
    void skip(uint64_t size) {
        if (size > left()) {
            failed();
            return;
        }
        pos_ += size_t(size);
    }
    std::string_view cString() {
        const size_t start = pos_;
        while (!atEnd() && data_[pos_] != '\0') ++pos_;
        if (atEnd()) {
            failed();
            return {};
        }
        // The view leaves out the NUL, while the post-increment moves the cursor past it to the
        // next field. The view points into the section's bytes and lives no longer than they do.
        return data_.substr(start, pos_++ - start);
    }

private:
    // Moving to the end makes loops on atEnd() finish and later reads of one byte or more fail
    // too, so a caller may read several fields and test ok() once.
    uint64_t failed() {
        ok_ = false;
        pos_ = end_;
        return 0;
    }

    std::string_view data_;
    size_t pos_;
    size_t end_;
    bool ok_ = true;
};

// `value` must have no bits above `bits`. For 0xfffe and 16 bits: 0xfffe ^ 0x8000 = 0x7ffe, less
// 0x8000 gives -2 in two's complement.
uint64_t signExtend(uint64_t value, unsigned bits) {
    const uint64_t sign = uint64_t(1) << (bits - 1);
    return (value ^ sign) - sign;
}

// Offsets scaled by an alignment factor wrap, as the address arithmetic they feed does:
// damaged factors must not overflow a signed product.
int64_t scaled(int64_t value, int64_t factor) {
    return int64_t(uint64_t(value) * uint64_t(factor));
}

// Keeps 32-bit addresses in their own space: sums are made in 64 bits, so adding a negative offset
// to one would otherwise leave the upper half set.
uint64_t truncate(uint64_t value, unsigned addressSize) {
    return addressSize == 4 ? value & 0xffffffffu : value;
}

// A pointer in `encoding`. `fieldAddress` is where the field lies in the process (for
// pc-relative ones); `applyBase` false reads only the value's format, as the length of an
// FDE's range is. Bases other than the field's own (text, data, function) are not known
// here: such a pointer is nothing.
std::optional<uint64_t> readPointer(Cursor& in, uint8_t encoding, uint64_t sectionAddress, unsigned addressSize,
                                    bool applyBase) {
    // Taken before the value is read, since a pc-relative pointer counts from its field's first
    // byte. With the section at 0x2000, a field at offset 0x20 holding -0x1000 gives 0x2020 -
    // 0x1000 = 0x1020.
    const uint64_t fieldAddress = sectionAddress + in.pos();
    uint64_t value = 0;
    switch (encoding & 0x0f) {
        case 0x00: value = in.fixed(addressSize); break;
        case 0x01: value = in.uleb(); break;
        case 0x02: value = in.fixed(2); break;
        case 0x03: value = in.fixed(4); break;
        case 0x04: value = in.fixed(8); break;
        case 0x09: value = uint64_t(in.sleb()); break;
        case 0x0a: value = signExtend(in.fixed(2), 16); break;
        case 0x0b: value = signExtend(in.fixed(4), 32); break;
        case 0x0c: value = in.fixed(8); break;
        // The format decides the field's length, so with an unknown one the next field cannot be
        // found. The cursor is failed, unlike for an unknown base below, where the value has been
        // consumed and reading can go on.
        default: in.fail(); return std::nullopt;
    }
    if (!in.ok()) return std::nullopt;
    if (!applyBase) return truncate(value, addressSize);
    switch (encoding & 0x70) {
        case 0x00: break;
        case kPcRelative: value += fieldAddress; break;
        default: return std::nullopt;
    }
    return truncate(value, addressSize);
}

// The simple expressions compilers write for a CFA or a saved register: DW_OP_bregN
// (or bregx) with an offset, then optionally DW_OP_deref.
struct SimpleExpression {
    unsigned reg = 0;
    int64_t offset = 0;
    bool deref = false;
};

// Reads a length and then the expression. Bytes 03 76 78 06 are three bytes long: register 6,
// offset -8, then a dereference. Nothing is returned for any other form, which the caller records
// as an unsupported rule; the instructions after it can still be run.
std::optional<SimpleExpression> simpleExpression(Cursor& in) {
    const uint64_t length = in.uleb();
    // Has to come before `end` is computed: the sum is then known to stay inside the cursor's
    // range.
    if (!in.ok() || length > in.left()) {
        in.fail();
        return std::nullopt;
    }
    const size_t end = in.pos() + size_t(length);
    SimpleExpression out;
    const uint8_t op = in.u8();
    if (op >= 0x70 && op <= 0x8f) {
        out.reg = op - 0x70u;
    } else if (op == 0x92) {
        // Register numbers wider than unsigned are clamped to its maximum, not cut off:
        // 0x100000007 cut to 32 bits would pass for register 7, while the clamped number matches
        // no tracked register.
        out.reg = unsigned(std::min<uint64_t>(in.uleb(), ~0u));
    } else {
        in.skip(end - std::min(end, in.pos()));
        return std::nullopt;
    }
    out.offset = in.sleb();
    if (in.ok() && in.pos() < end && in.u8() == 0x06) out.deref = true;
    // The reads above are bounded by the cursor's range, not by this expression's length. Ending
    // exactly at `end` proves that the operands neither ran over it nor left further operations
    // unread.
    const bool whole = in.ok() && in.pos() == end;
    if (in.pos() <= end) in.skip(end - in.pos());
    if (!whole) return std::nullopt;
    return out;
}

// What the instructions build up, and what remember_state saves as a whole. `cfaUnsupported` means
// that the CFA in force could not be expressed: `cfa` may then still hold an older rule, which
// must not be used. A full def_cfa or a readable expression clears it.
struct State {
    CfaRule cfa;
    bool cfaDefined = false;
    bool cfaUnsupported = false;
    std::array<RegisterRule, kCfiTrackedRegisters> registers{};
};

// A remember instruction is one byte, yet each one copies a whole State. The cap keeps a long run
// of them from multiplying the section's size in memory.
constexpr size_t kMaxRememberedStates = 64;

// Runs the call-frame instructions in [from, to) until the location passes `target`.
// False when they are damaged or use an instruction this reader does not know.
bool runInstructions(std::string_view section, uint64_t sectionAddress, size_t from, size_t to,
                     const CallFrameInfo::Cie& cie, uint64_t target, uint64_t& location, State& state,
                     const State* initial, std::vector<State>& remembered) {
    Cursor in(section, from, to);
    auto setRule = [&](uint64_t reg, RegisterRule rule) {
        // The operands have been read by the time this is called, so ignoring an untracked
        // register does not disturb the instructions that follow.
        if (reg < kCfiTrackedRegisters) state.registers[size_t(reg)] = rule;
    };
    auto restore = [&](uint64_t reg) {
        // Restoring means going back to the rule the CIE set up. While the CIE's own instructions
        // run there is no such state yet (`initial` is null), and the register returns to
        // unspecified.
        if (reg < kCfiTrackedRegisters) state.registers[size_t(reg)] = initial ? initial->registers[size_t(reg)] : RegisterRule{};
    };
    auto advance = [&](uint64_t delta) {
        // True while the new location still lies at or before the target.
        const uint64_t next = location + delta * cie.codeAlign;
        // Refusing leaves `location` and `state` as they were, which is the wanted row: rules
        // after this point belong to later code. With the location at 0x1004, target 0x1006 and a
        // step of 4, 0x1008 is past the target and the row from 0x1004 stands. A sum that wraps
        // below the location ends the run too.
        if (next > target || next < location) return false;
        location = next;
        return true;
    };
    auto offsetRule = [](RegisterRule::Kind kind, int64_t offset) {
        RegisterRule rule;
        rule.kind = kind;
        rule.offset = offset;
        return rule;
    };
    const int64_t dataAlign = cie.dataAlign;
    while (!in.atEnd()) {
        const uint8_t op = in.u8();
        // The three commonest instructions keep their operand in the low six bits, the top two
        // being the opcode: 0x41 advances by 1 code unit, and 0x86 sets a rule for register 6.
        const uint8_t low = op & 0x3f;
        switch (op >> 6) {
            case 1:
                if (!advance(low)) return true;
                continue;
            case 2: {
                const uint64_t offset = in.uleb();
                // Offsets are stored divided by the data alignment. With the usual -8 of x86-64,
                // bytes 86 02 say that register 6 is saved at CFA - 16.
                setRule(low, offsetRule(RegisterRule::Kind::offset, scaled(int64_t(offset), dataAlign)));
                continue;
            }
            case 3: restore(low); continue;
            default: break;
        }
        switch (op) {
            case 0x00: break;  // nop
            case 0x01: {       // set_loc
                const auto address = readPointer(in, cie.fdeEncoding, sectionAddress, cie.addressSize, true);
                if (!address || *address < location) return false;  // only forward
                if (*address > target) return true;
                location = *address;
                break;
            }
            case 0x02:
                // Returning here bypasses the ok() check after the switch, so the read's own
                // success is returned.
                if (!advance(in.u8())) return in.ok();
                break;
            case 0x03:
                if (!advance(in.fixed(2))) return in.ok();
                break;
            case 0x04:
                if (!advance(in.fixed(4))) return in.ok();
                break;
            case 0x05: {  // offset_extended
                const uint64_t reg = in.uleb();
                setRule(reg, offsetRule(RegisterRule::Kind::offset, scaled(int64_t(in.uleb()), dataAlign)));
                break;
            }
            case 0x06: restore(in.uleb()); break;
            case 0x07: setRule(in.uleb(), {RegisterRule::Kind::undefined, 0, 0}); break;
            case 0x08: setRule(in.uleb(), {RegisterRule::Kind::sameValue, 0, 0}); break;
            case 0x09: {  // register
                const uint64_t reg = in.uleb();
                const uint64_t source = in.uleb();
                setRule(reg, {RegisterRule::Kind::inRegister, 0, unsigned(std::min<uint64_t>(source, ~0u))});
                break;
            }
            case 0x0a:
                if (remembered.size() >= kMaxRememberedStates) return false;
                remembered.push_back(state);
                break;
            case 0x0b:
                // With nothing remembered there is no state to return to, and going on with the
                // present one would give a wrong row.
                if (remembered.empty()) return false;
                // The CFA comes back with the registers: GCC's epilogues rely on that, as
                // its own unwinder does.
                state = remembered.back();
                remembered.pop_back();
                break;
            case 0x0c: {  // def_cfa
                const uint64_t reg = in.uleb();
                state.cfa = {CfaRule::Kind::registerOffset, unsigned(std::min<uint64_t>(reg, ~0u)), int64_t(in.uleb())};
                state.cfaDefined = true;
                state.cfaUnsupported = false;
                break;
            }
            case 0x0d:  // def_cfa_register
                state.cfa.reg = unsigned(std::min<uint64_t>(in.uleb(), ~0u));
                // The instruction replaces only the register, which makes sense for register plus
                // offset. On a dereferenced CFA the result has no defined meaning, so the state is
                // marked until a complete rule replaces it. The two def_cfa_offset forms do the
                // same.
                if (state.cfa.kind != CfaRule::Kind::registerOffset) state.cfaUnsupported = true;
                break;
            case 0x0e:  // def_cfa_offset
                state.cfa.offset = int64_t(in.uleb());
                if (state.cfa.kind != CfaRule::Kind::registerOffset) state.cfaUnsupported = true;
                break;
            case 0x0f: {  // def_cfa_expression
                const auto expression = simpleExpression(in);
                state.cfaDefined = true;
                // A failed expression leaves `cfa` alone and sets the flag. The run goes on,
                // because a later def_cfa at or before the target can still make the row usable.
                state.cfaUnsupported = !expression;
                if (expression)
                    state.cfa = {expression->deref ? CfaRule::Kind::registerOffsetDeref : CfaRule::Kind::registerOffset,
                                 expression->reg, expression->offset};
                break;
            }
            case 0x10: {  // expression
                const uint64_t reg = in.uleb();
                const auto expression = simpleExpression(in);
                // Only a saved location of the form register plus offset fits atRegister, whose
                // word is read later from memory. A dereference would need one read more than that
                // rule describes, so it becomes unsupported.
                if (expression && !expression->deref)
                    setRule(reg, {RegisterRule::Kind::atRegister, expression->offset, expression->reg});
                else
                    setRule(reg, {RegisterRule::Kind::unsupported, 0, 0});
                break;
            }
            case 0x11: {  // offset_extended_sf
                const uint64_t reg = in.uleb();
                setRule(reg, offsetRule(RegisterRule::Kind::offset, scaled(in.sleb(), dataAlign)));
                break;
            }
            case 0x12: {  // def_cfa_sf
                const uint64_t reg = in.uleb();
                state.cfa = {CfaRule::Kind::registerOffset, unsigned(std::min<uint64_t>(reg, ~0u)), scaled(in.sleb(), dataAlign)};
                state.cfaDefined = true;
                state.cfaUnsupported = false;
                break;
            }
            case 0x13:  // def_cfa_offset_sf
                state.cfa.offset = scaled(in.sleb(), dataAlign);
                if (state.cfa.kind != CfaRule::Kind::registerOffset) state.cfaUnsupported = true;
                break;
            case 0x14: {  // val_offset
                const uint64_t reg = in.uleb();
                setRule(reg, offsetRule(RegisterRule::Kind::valOffset, scaled(int64_t(in.uleb()), dataAlign)));
                break;
            }
            case 0x15: {  // val_offset_sf
                const uint64_t reg = in.uleb();
                setRule(reg, offsetRule(RegisterRule::Kind::valOffset, scaled(in.sleb(), dataAlign)));
                break;
            }
            case 0x16: {  // val_expression
                const uint64_t reg = in.uleb();
                // The expression is stepped over by its length, so only this register is lost and
                // not the whole row.
                in.skip(in.uleb());
                setRule(reg, {RegisterRule::Kind::unsupported, 0, 0});
                break;
            }
            case 0x2e: in.uleb(); break;  // GNU_args_size: only a landing pad needs it
            case 0x2f: {                  // GNU_negative_offset_extended
                const uint64_t reg = in.uleb();
                // The operand is the offset's magnitude with the sign turned round: 2 with a data
                // alignment of -8 gives -2 * -8, a slot at CFA + 16. The subtraction is unsigned,
                // so no operand can overflow it.
                setRule(reg, offsetRule(RegisterRule::Kind::offset, scaled(int64_t(0 - in.uleb()), dataAlign)));
                break;
            }
            // Operand lengths of an unknown instruction are not known either, so nothing after it
            // could be read correctly.
            default: return false;
        }
        if (!in.ok()) return false;
    }
    return in.ok();
}

}  // namespace

// Having neither section is an error, but sections with no usable entry are not: the result then
// has an empty list, and droppedEntries() tells whether damage was the cause.
std::optional<CallFrameInfo> CallFrameInfo::load(std::string_view file, std::string& error) {
    FileSections sections;
    if (!readFileSections(file, sections, error)) return std::nullopt;
    if (!sections.ehFrame && !sections.debugFrame) {
        error = "the file holds no call frame information";
        return std::nullopt;
    }
    CallFrameInfo info;
    info.addressSize_ = uint8_t(sections.addressSize);
    // Stack pointer, frame pointer and return address in each ABI's DWARF numbering: rsp 7, rbp 6
    // and column 16 on x86-64, esp 4, ebp 5 and column 8 on x86.
    info.registers_ = sections.amd64 ? CfiRegisters{7, 6, 16} : CfiRegisters{4, 5, 8};
    if (sections.ehFrame)
        info.sections_.push_back({std::string(sections.ehFrame->bytes), sections.ehFrame->address, true});
    if (sections.debugFrame)
        info.sections_.push_back({std::string(sections.debugFrame->bytes), sections.debugFrame->address, false});
    // Both sections are in place before the first is parsed, as parse() keeps a reference into
    // `sections_` that another push_back could invalidate. Entries refer to sections and CIEs by
    // index and offset, so they stay right when `info` is moved out.
    for (unsigned i = 0; i < info.sections_.size(); ++i) info.parse(i);
    // On equal starts .debug_frame's entry sorts first, so a search from the end meets
    // .eh_frame's (what the program itself unwinds with) before it.
    std::stable_sort(info.fdes_.begin(), info.fdes_.end(), [&](const Fde& a, const Fde& b) {
        if (a.begin != b.begin) return a.begin < b.begin;
        return info.sections_[a.section].eh < info.sections_[b.section].eh;
    });
    return info;
}

// Goes from entry to entry by their lengths. A CIE met on the way is passed over, and an FDE has
// its CIE parsed by offset, which may lie before or after it. An FDE that cannot be read costs
// only itself, since the next entry's place is known from the length.
void CallFrameInfo::parse(unsigned sectionIndex) {
    const Section& section = sections_[sectionIndex];
    const std::string_view bytes = section.bytes;
    std::map<size_t, std::optional<size_t>> cieAt;  // entry offset -> index into cies_

    auto parseCie = [&](size_t offset) -> std::optional<size_t> {
        if (auto known = cieAt.find(offset); known != cieAt.end()) return known->second;
        std::optional<size_t> result;
        // Recorded as unusable before parsing, so each early return leaves that answer behind: a
        // damaged CIE is read once, however many FDEs name it.
        cieAt[offset] = std::nullopt;
        Cursor in(bytes, offset, bytes.size());
        uint64_t length = in.fixed(4);
        unsigned offsetSize = 4;
        if (length == 0xffffffff) {
            length = in.fixed(8);
            offsetSize = 8;
        }
        if (!in.ok() || length > in.left()) return result;
        if (section.eh) offsetSize = 4;
        // From here on reads are bounded by the entry and not by the section, so a damaged field
        // cannot take bytes of the next entry.
        Cursor body(bytes, in.pos(), in.pos() + size_t(length));
        const uint64_t id = body.fixed(offsetSize);
        const uint64_t cieId = section.eh ? 0 : (offsetSize == 4 ? 0xffffffffu : ~uint64_t(0));
        // An FDE's pointer may lead anywhere in the section. Only an entry carrying the CIE mark
        // is accepted: 0 in .eh_frame, all ones in .debug_frame.
        if (!body.ok() || id != cieId) return result;
        Cie cie;
        cie.addressSize = addressSize_;
        const uint8_t version = body.u8();
        const std::string_view augmentation = body.cString();
        if (!body.ok() || (version != 1 && version != 3 && version != 4)) return result;
        if (version == 4) {
            cie.addressSize = body.u8();
            const uint8_t segmentSize = body.u8();
            if (segmentSize != 0 || (cie.addressSize != 4 && cie.addressSize != 8)) return result;
        }
        cie.codeAlign = body.uleb();
        cie.dataAlign = body.sleb();
        // Version 1 stores this register as a single byte, later versions as a ULEB128. The wrong
        // form could shift everything after it.
        const uint64_t returnRegister = version == 1 ? body.u8() : body.uleb();
        cie.returnAddressRegister = unsigned(std::min<uint64_t>(returnRegister, ~0u));
        if (!augmentation.empty()) {
            // Only "z"-style augmentations say how long their data is; anything else ("eh"
            // of old GCC) cannot be skipped.
            if (augmentation[0] != 'z') return result;
            cie.hasAugmentationData = true;
            const uint64_t dataLength = body.uleb();
            if (!body.ok() || dataLength > body.left()) return result;
            const size_t dataEnd = body.pos() + size_t(dataLength);
            // The augmentation data has a cursor of its own, so letters asking for more bytes than
            // the declared length fail instead of reading into the instructions.
            Cursor data(bytes, body.pos(), dataEnd);
            for (char c : augmentation.substr(1)) {
                if (c == 'R') {
                    cie.fdeEncoding = data.u8();
                } else if (c == 'P') {
                    const uint8_t encoding = data.u8();
                    // The personality routine's address is not used. It is read only to step over
                    // it, so that for "zPLR" the L and R bytes are then found at their places.
                    if (encoding != kOmit) readPointer(data, encoding & uint8_t(~kIndirect), section.address, cie.addressSize, false);
                } else if (c == 'L') {
                    data.u8();
                } else if (c == 'S') {
                    cie.signalFrame = true;
                } else if (c != 'B' && c != 'G') {
                    break;  // unknown: the rest of the data is skipped by its length
                }
            }
            if (!data.ok()) return result;
            // Jumps by the declared length from the start of the data, however much of it the
            // letters above consumed.
            body.skip(dataLength);
        }
        // With a code alignment of 0 no advance would move the location, and the rules of a
        // function's end would apply from its start.
        if (!body.ok() || cie.codeAlign == 0) return result;
        cie.instructions = body.pos();
        cie.instructionsEnd = body.end();
        cies_.push_back(cie);
        result = cies_.size() - 1;
        cieAt[offset] = result;
        return result;
    };

    size_t pos = 0;
    while (pos < bytes.size()) {
        Cursor in(bytes, pos, bytes.size());
        uint64_t length = in.fixed(4);
        unsigned offsetSize = 4;
        if (!in.ok()) break;
        if (length == 0) {
            // A terminator; a PE's linker keeps those of every object, so entries may follow.
            pos = in.pos();
            continue;
        }
        if (length == 0xffffffff) {
            length = in.fixed(8);
            offsetSize = 8;
        }
        // Without a believable length the next entry cannot be found, so the rest of the section
        // is given up. That counts as one dropped entry, whatever number followed.
        if (!in.ok() || length > in.left() || length < offsetSize) {
            ++dropped_;
            break;
        }
        const size_t end = in.pos() + size_t(length);
        const size_t idPos = in.pos();
        Cursor body(bytes, idPos, end);
        // .eh_frame's CIE pointer is four bytes whatever the length's form.
        if (section.eh) offsetSize = 4;
        const uint64_t id = body.fixed(offsetSize);
        // Set before the checks below, so that each `continue` goes on at the next entry. An entry
        // at 0 with length 0x14 has its id at 4 and ends at 0x18.
        pos = end;
        const uint64_t cieId = section.eh ? 0 : (offsetSize == 4 ? 0xffffffffu : ~uint64_t(0));
        if (id == cieId) continue;  // read when an FDE names it
        std::optional<size_t> cieIndex;
        if (section.eh) {
            // In .eh_frame the id is the distance back from its own field: 0x1c stored at offset
            // 0x1c names the CIE at 0. The comparison stops the subtraction from wrapping. In
            // .debug_frame the id is the CIE's offset from the section's start.
            if (id <= idPos) cieIndex = parseCie(idPos - size_t(id));
        } else if (id < bytes.size()) {
            cieIndex = parseCie(size_t(id));
        }
        if (!cieIndex) {
            ++dropped_;
            continue;
        }
        // Taken only after parseCie, which may grow `cies_` and move its elements.
        const Cie& cie = cies_[*cieIndex];
        const auto begin = readPointer(body, cie.fdeEncoding, section.address, cie.addressSize, true);
        // The range is a length in the start's format, so the base bits are masked off: adding the
        // field's address would make it meaningless.
        const auto range = readPointer(body, cie.fdeEncoding & 0x0f, section.address, cie.addressSize, false);
        // The data's length is needed only to get past it: the instructions begin right after, at
        // the position stored in the Fde.
        if (cie.hasAugmentationData) body.skip(body.uleb());
        if (!begin || !range || !body.ok()) {
            ++dropped_;
            continue;
        }
        // A linker leaves the entries of code it discarded with a start of 0.
        if (*begin == 0 || *range == 0 || *begin + *range < *begin) continue;
        fdes_.push_back({*begin, *begin + *range, body.pos(), end, sectionIndex, *cieIndex});
    }
}

// Builds the row for `target`, which must lie in the FDE's range. `row` is written only on
// success, so a failed attempt leaves nothing half filled.
bool CallFrameInfo::execute(const Fde& fde, uint64_t target, UnwindRow& row) const {
    const Section& section = sections_[fde.section];
    const Cie& cie = cies_[fde.cie];
    State state;
    std::vector<State> remembered;
    uint64_t location = fde.begin;
    // A CIE's instructions hold for the whole function, so the target is the highest address and
    // no advance cuts them short.
    if (!runInstructions(section.bytes, section.address, cie.instructions, cie.instructionsEnd, cie, ~uint64_t(0),
                         location, state, nullptr, remembered))
        return false;
    const State initial = state;
    // The FDE starts from its own first address and with nothing remembered: a restore_state in it
    // must not take a state that the CIE's instructions saved.
    location = fde.begin;
    remembered.clear();
    if (!runInstructions(section.bytes, section.address, fde.instructions, fde.instructionsEnd, cie, target, location,
                         state, &initial, remembered))
        return false;
    if (!state.cfaDefined || state.cfaUnsupported) return false;
    row.functionStart = fde.begin;
    row.functionEnd = fde.end;
    row.location = location;
    row.cfa = state.cfa;
    row.returnAddressRegister = cie.returnAddressRegister;
    row.signalFrame = cie.signalFrame;
    row.registers = state.registers;
    return true;
}

std::optional<UnwindRow> CallFrameInfo::find(uint64_t address) const {
    auto it = std::upper_bound(fdes_.begin(), fdes_.end(), address,
                               [](uint64_t value, const Fde& fde) { return value < fde.begin; });
    // Entries may overlap (both sections, or nested ranges): the nearest few are tried.
    for (int tried = 0; it != fdes_.begin() && tried < 8; ++tried) {
        --it;
        if (address >= it->end) continue;
        UnwindRow row;
        if (execute(*it, address, row)) return row;
    }
    return std::nullopt;
}

CallFrameUnwinder callFrameUnwinder(std::shared_ptr<const CallFrameInfo> info, uint64_t imageBase) {
    return [info = std::move(info), imageBase](const MinidumpModule& module, const StackFrame& frame,
                                               const DumpMemory& memory) -> std::optional<CallerRegisters> {
        // The subtraction below needs an instruction at or above the module's base. The lambda
        // shares ownership of `info`, so the tables live as long as the unwinder does.
        if (!info || frame.instruction < module.base) return std::nullopt;
        const unsigned width = info->is64Bit() ? 8 : 4;
        // From the process's addresses to the file's: an instruction at 0x555555555149 in a module
        // loaded at 0x555555554000, with an image base of 0, is looked up as 0x1149.
        const uint64_t address = truncate(imageBase + (frame.instruction - module.base), width);
        // A return address is looked up one byte back: the call may be its function's
        // last instruction.
        auto row = info->find(frame.trust == FrameTrust::context ? address : address - 1);
        // A signal frame's address is where execution resumes and not the byte after a call, so
        // one byte back may fall in a different row. Only the first lookup reveals such a frame;
        // the second repeats it with the exact address.
        if (row && row->signalFrame && frame.trust != FrameTrust::context) row = info->find(address);
        if (!row) return std::nullopt;
        const CfiRegisters& regs = info->registers();
        auto value = [&](unsigned reg) -> std::optional<uint64_t> {
            if (reg == regs.stackPointer) return frame.stackPointer;
            if (reg == regs.framePointer) return frame.framePointer;
            return std::nullopt;
        };
        const auto cfaBase = value(row->cfa.reg);
        if (!cfaBase) return std::nullopt;
        // With rsp at 0x7ffe0010 and the rule register 7 + 16, the CFA is 0x7ffe0020, and a return
        // address saved at offset -8 is read from 0x7ffe0018.
        uint64_t cfa = truncate(*cfaBase + uint64_t(row->cfa.offset), width);
        if (row->cfa.kind == CfaRule::Kind::registerOffsetDeref) {
            const auto word = memory.readWord(cfa, width);
            if (!word) return std::nullopt;
            cfa = *word;
        }
        // The caller's value of a register, or nothing when it cannot be known.
        auto recover = [&](unsigned reg, std::optional<uint64_t> calleeValue) -> std::optional<uint64_t> {
            // The 17 tracked registers are 0 to 16, which just takes in x86-64's return address
            // column.
            if (reg >= kCfiTrackedRegisters) return std::nullopt;
            const RegisterRule& rule = row->registers[reg];
            switch (rule.kind) {
                case RegisterRule::Kind::unspecified:
                case RegisterRule::Kind::sameValue: return calleeValue;
                case RegisterRule::Kind::undefined: return std::nullopt;
                case RegisterRule::Kind::offset: return memory.readWord(truncate(cfa + uint64_t(rule.offset), width), width);
                case RegisterRule::Kind::valOffset: return truncate(cfa + uint64_t(rule.offset), width);
                case RegisterRule::Kind::inRegister: return value(rule.reg);
                case RegisterRule::Kind::atRegister: {
                    const auto base = value(rule.reg);
                    if (!base) return std::nullopt;
                    return memory.readWord(truncate(*base + uint64_t(rule.offset), width), width);
                }
                case RegisterRule::Kind::unsupported: return std::nullopt;
            }
            return std::nullopt;
        };
        const unsigned ra = row->returnAddressRegister;
        // An undefined return address marks the outermost frame (a thread's start).
        if (ra < kCfiTrackedRegisters && row->registers[ra].kind == RegisterRule::Kind::undefined)
            return CallerRegisters{0, cfa, 0};
        // For other registers no rule means an unchanged value, but a return address is not
        // something the callee still holds. Without a rule there is nothing to go on.
        if (ra >= kCfiTrackedRegisters || row->registers[ra].kind == RegisterRule::Kind::unspecified) return std::nullopt;
        // No callee value is passed, so a sameValue rule for the return address gives nothing, not
        // the callee's own address again.
        const auto returnAddress = recover(ra, std::nullopt);
        if (!returnAddress || *returnAddress == 0) return std::nullopt;
        const auto framePointer = recover(regs.framePointer, frame.framePointer);
        // A frame pointer that cannot be recovered becomes 0 and does not lose the frame, as rules
        // based on the stack pointer can still carry the walk on. For an ordinary x86 call the CFA
        // is the stack pointer's value just before the call, so it needs no rule.
        return CallerRegisters{*returnAddress, cfa, framePointer.value_or(0)};
    };
}

}  // namespace wcrash::collector
