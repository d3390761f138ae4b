// Fontconfig keeps its configuration until the process ends and never frees it; the leak
// checker of the sanitizer build is told so, and still reports every leak of ours.
#if defined(__SANITIZE_ADDRESS__)
#define PELLMOOR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLMOOR_LEAK_CHECKED 1
#endif
#endif

#if defined(PELLMOOR_LEAK_CHECKED)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
