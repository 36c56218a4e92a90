# Visual C++ ABI from Linux: clang-cl and lld-link for 32-bit Windows. There is no Visual C++
# runtime or Windows SDK on this machine, so the compiler checks stop at a static library and the
# host brings its own import library of kernel32.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
find_program(WCRASH_CLANG_CL NAMES clang-cl-14 clang-cl REQUIRED)
find_program(WCRASH_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(CMAKE_C_COMPILER "${WCRASH_CLANG_CL}")
set(CMAKE_CXX_COMPILER "${WCRASH_CLANG_CL}")
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER "${WCRASH_LLD_LINK}")
find_program(CMAKE_AR NAMES llvm-lib-14 llvm-lib)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-14 llvm-rc)
find_program(CMAKE_MT NAMES llvm-mt-14 llvm-mt)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
