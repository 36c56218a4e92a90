// The one export macro of the library: the exported classes carry it, everything else stays hidden.
#ifndef WCRASHHANDLER_WCRASHEXPORT_H
#define WCRASHHANDLER_WCRASHEXPORT_H

#if defined(_WIN32)
#  if defined(WCRASHHANDLER_BUILDING)
#    define WCRASH_API __declspec(dllexport)
#  else
#    define WCRASH_API __declspec(dllimport)
#  endif
#else
#  define WCRASH_API __attribute__((visibility("default")))
#endif

#endif
