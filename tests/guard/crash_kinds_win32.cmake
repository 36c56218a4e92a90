# kind:code:exit:twice[:abnormal|loop], for the Windows build under Wine. Exit 66 is the host's own filter,
# which the guard calls after its report; 3 is abort()'s. abort() and std::terminate (an
# uncaught exception, a throw out of noexcept: the host's runtime ends both in abort()) carry
# the library's own code for abort. A pure virtual call in a mingw-w64 host built with the
# static runtime jumps to address 0 (its __cxa_pure_virtual is a weak symbol left unresolved):
# an access violation. "abnormal": no handler sees the death (a fast fail, a filter set after
# the guard's, the system's ending of a corrupted heap); the watcher program reports the exit
# code it reads, and the exit status Wine hands the shell is that code's low byte. "loop": eight
# crashes in a row, one of another kind, one send: the crash-loop limit lets five of the eight leave.
# The C runtime's invalid-parameter and pure-call handlers report with the library's own codes,
# then end the process as the runtime would: 0xC0000417 (its low byte 23) and abort()'s 3.
set(WCRASH_CRASH_CASES
  null_write:C0000005:66:0
  null_write:C0000005:66:1
  breadcrumbs:C0000005:66:0
  null_read:C0000005:66:0
  wild_write:C0000005:66:0
  wild_read:C0000005:66:0
  illegal_instruction:C000001D:66:0
  divide_by_zero:C0000094:66:0
  stack_overflow:C00000FD:66:0
  abort:E0574341:3:0
  ucrtbase_abort:E0574341:3:0
  uncaught_exception:E0574341:3:0
  throw_from_noexcept:E0574341:3:0
  pure_virtual:C0000005:66:0
  second_thread:C0000005:66:0
  heap_lock:C0000005:66:0
  fast_fail:C0000409:9:0:abnormal
  filter_replaced:C0000005:5:0:abnormal
  heap_corruption:C0000374:116:0:abnormal
  null_write:C0000005:66:0:loop
  invalid_parameter_ucrtbase:E0574349:23:0
  pure_call_ucrtbase:E0574350:3:0
  address_space:C0000005:66:0)

# Requested reports (and a hang's, which the guard makes of the live host by itself):
# kind|code|error_type|reason|alone. The engine's vectored handler and its
# own top-level filter hand the EXCEPTION_POINTERS of a RaiseException over; "alone" runs
# without the watcher program, so the watcher thread writes the report.
set(WCRASH_REPORT_CASES
  "null|E0574352|REPORTED||0"
  "breadcrumbs|E0574352|REPORTED||0"
  "breadcrumbs|E0574352|REPORTED||1"
  "reason|E0574352|REPORTED|assert hp :: 0 failed in ゲーム.cpp|0"
  "vectored|E0001234|NATIVE_CRASH|caught by the engine|0"
  "filter|E0001234|NATIVE_CRASH|caught by the engine's filter|0"
  "reason|E0574352|REPORTED|assert hp :: 0 failed in ゲーム.cpp|1"
  "vectored|E0001234|NATIVE_CRASH|caught by the engine|1"
  "hang|E0574348|HANG||0"
  "hang|E0574348|HANG||1")
