# kind:code:signal:twice, for the Windows build under Wine.
set(WCRASH_CRASH_CASES)
