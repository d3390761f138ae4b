// Fontconfig keeps its configuration until the process ends and never frees it; the leak
// checker of the sanitizer build is told so, and still reports every leak of ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
