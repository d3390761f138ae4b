// The HEVC encoder behind the HEIC fixture keeps one allocation for the life of the process;
// the leak checker of the sanitizer build is told so, and still reports every leak of ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
#endif
