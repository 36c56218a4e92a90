# kind:code:signal:twice[:loop]. The code is the signal number, as Linux minidumps carry it; the
# host must end by that signal. "loop": eight crashes in a row, then one of another kind, and
# one send: the crash-loop limit lets five of the eight leave. previous_*: a runtime's own
# handler set before the guard, installed with WCRASH_GUARD_PREVIOUS_FIRST; "resumed": the
# runtime resumed from the fault, so the host goes on (exit 0) and there is no report.
set(WCRASH_CRASH_CASES
  null_write:0000000B:11:0
  null_write:0000000B:11:1
  breadcrumbs:0000000B:11:0
  null_read:0000000B:11:0
  wild_write:0000000B:11:0
  wild_read:0000000B:11:0
  bus_error:00000007:7:0
  illegal_instruction:00000004:4:0
  divide_by_zero:00000008:8:0
  stack_overflow:0000000B:11:0
  abort:00000006:6:0
  uncaught_exception:00000006:6:0
  throw_from_noexcept:00000006:6:0
  pure_virtual:00000006:6:0
  second_thread:0000000B:11:0
  null_write:0000000B:11:0:loop
  previous_declined:0000000B:11:0
  previous_resumed:0000000B:0:0:resumed)

# Requested reports (and a hang's, which the guard makes of the live host by itself):
# kind|code|error_type|reason. Without a context of the caller's the code
# is the library's own; the engine's signal handler hands its ucontext_t over.
set(WCRASH_REPORT_CASES
  "null|E0574352|REPORTED|"
  "breadcrumbs|E0574352|REPORTED|"
  "reason|E0574352|REPORTED|assert hp :: 0 failed in ゲーム.cpp"
  "context|E0574352|NATIVE_CRASH|caught by the engine"
  "hang|E0574348|HANG|")
