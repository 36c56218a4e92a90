// Static helpers for strings, paths, files, MD5 digests, URLs and zip archives.
//
// Paths are narrow strings handed to the system as they are. On Windows both "/" and "\\"
// separate components; the Linux build turns every "\\" into "/" before it touches the file
// system, so a Linux file whose name contains a backslash cannot be addressed through it.
#ifndef WCRASHHANDLER_MYEXCEPTUTILS_H
#define WCRASHHANDLER_MYEXCEPTUTILS_H

#include <WCrashHandler/WCrashExport.h>
#include <WCrashHandler/WCrashTypes.h>

class WCRASH_CLASS MyExceptUtils {
public:
    WCRASH_API MyExceptUtils();
    WCRASH_API virtual ~MyExceptUtils();

    // Strip the characters of trimChars (space, CR and LF when it is empty) from the ends.
    WCRASH_API static bool trim(std::string& text, const std::string& trimChars = "");
    WCRASH_API static bool trimLeft(std::string& text, const std::string& trimChars = "");
    WCRASH_API static bool trimRight(std::string& text, const std::string& trimChars = "");
    // Replaces every occurrence, left to right; returns how many. oldStr must not be empty.
    WCRASH_API static unsigned int stringReplace(std::string& text, const std::string& oldStr, const std::string& newStr);
    // Appends the non-empty pieces between separators (an empty text appends one empty piece).
    WCRASH_API static StringList& splitStr(const std::string& text, const std::string& separator, StringList& result);
    // Parses key=value lines into result; docs/report-folder.md says how lines are cut and trimmed.
    WCRASH_API static StringMap&  getStringPair(const std::string& text, const std::string& lineSeparator,
                                                const std::string& pairSeparator, StringMap& result);

    WCRASH_API static std::string normalizePath(const std::string& path);
    WCRASH_API static std::string pathJoin(const std::string& basePath, const std::string& subPath);
    WCRASH_API static bool splitPath(const std::string& path, std::string& dirPath, std::string& fileName);
    WCRASH_API static bool isFileExist(const std::string& path);
    // Creates every directory along path; with isFilePath the last component is a file name.
    WCRASH_API static void makeDirectory(const std::string& path, bool isFilePath);
    // Removes the tree depth first; symbolic links and junctions are removed, never followed.
    WCRASH_API static bool deleteDirectory(const std::string& dirPath);
    // Reads a whole file into a malloc'ed buffer that the caller frees with free().
    // Missing file: false, data null, size -1. Files of 2 GiB or more are refused the same way.
    WCRASH_API static bool getDataFromFile(const std::string& path, unsigned char*& data, int& size, bool withTerminator);
    WCRASH_API static std::string getStringFromFile(const std::string& path);
    WCRASH_API static bool getStringFromFile(const std::string& path, std::string& content);

    // 32 lowercase hex digits, or an empty string when the file cannot be opened or read.
    WCRASH_API static std::string getFileMD5(const std::string& path);

    WCRASH_API static bool parseURL(const std::string& url, std::string& host, std::string& path, int& port);

    // Packs the files into a new archive, one deflated entry per file under its bare name,
    // printing its progress to standard output.
    WCRASH_API static bool zipTo(const std::string& zipFilePath, const StringList& fileInZipList, const std::string& relativePath);

    // The library's trace for the whole process: zipTo's and postFileData's lines on standard
    // output and libcurl's trace of an upload on standard error. On by default; false silences
    // all of it. A request URL's query values are traced as "***".
    WCRASH_API static void setTrace(bool on);
    WCRASH_API static bool isTraceOn();
};

#endif
