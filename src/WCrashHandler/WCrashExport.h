/* What the library exports. WCRASH_API marks each function a host calls: the public members
 * of the three classes and the C interface. Nothing else leaves the library (the build hides
 * everything by default), so private constructors and helpers are no part of its ABI.
 *
 * WCRASH_CLASS goes on the three classes. On ELF a class's vtable and typeinfo follow the
 * class's own visibility, so the class is visible there (a host's typeid, dynamic_cast and
 * catch need the library's typeinfo) and its private members carry WCRASH_LOCAL to stay
 * hidden. A Windows host makes its own copy of the typeinfo, so there the class carries
 * nothing and only the marked members are exported. Valid C89 as well as C++. */
#ifndef WCRASHHANDLER_WCRASHEXPORT_H
#define WCRASHHANDLER_WCRASHEXPORT_H

#if defined(_WIN32)
#  if defined(WCRASHHANDLER_BUILDING)
#    define WCRASH_API __declspec(dllexport)
#  else
#    define WCRASH_API __declspec(dllimport)
#  endif
#  define WCRASH_CLASS
#  define WCRASH_LOCAL
#elif defined(__GNUC__)
#  define WCRASH_API   __attribute__((visibility("default")))
#  define WCRASH_CLASS __attribute__((visibility("default")))
#  define WCRASH_LOCAL __attribute__((visibility("hidden")))
#else
#  define WCRASH_API
#  define WCRASH_CLASS
#  define WCRASH_LOCAL
#endif

#endif
