// The streams that the sweep's openStdioFile hands out, so that reads and writes through them
// count as file calls too. One implementation per system: faulty_stream_posix.cpp and
// faulty_stream_win32.cpp.
#ifndef WCRASH_TESTS_FAULT_FAULTY_STREAM_H
#define WCRASH_TESTS_FAULT_FAULTY_STREAM_H

#include <cstdio>

namespace wcrash_fault {

// Takes the stream just opened with mode; answers the stream to hand to the library instead,
// or null when it could not be had (the file's open then failed).
std::FILE* wrapStream(std::FILE* opened, const char* mode);

// The stream that the system's own descriptor calls (fileno) take, for a stream from wrapStream.
std::FILE* systemStream(std::FILE* wrapped);

}  // namespace wcrash_fault

#endif
