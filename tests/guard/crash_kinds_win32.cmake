# kind:code:signal:twice, for the Windows build under Wine. abort() and std::terminate (an
# uncaught exception, a throw out of noexcept, a pure virtual call: the host's runtime ends
# them all in abort()) carry the library's own code for abort.
set(WCRASH_CRASH_CASES
  null_write:C0000005:0:0
  null_write:C0000005:0:1
  null_read:C0000005:0:0
  wild_write:C0000005:0:0
  wild_read:C0000005:0:0
  illegal_instruction:C000001D:0:0
  divide_by_zero:C0000094:0:0
  stack_overflow:C00000FD:0:0
  abort:E0574341:0:0
  uncaught_exception:E0574341:0:0
  throw_from_noexcept:E0574341:0:0
  pure_virtual:E0574341:0:0
  second_thread:C0000005:0:0
  heap_lock:C0000005:0:0)
