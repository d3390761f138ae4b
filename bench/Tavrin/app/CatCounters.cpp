// Preloaded into a terminal under the cat benchmark: counts the PNG decodes libpng starts (each
// colour emoji FreeType loads from its bitmap table is one) and the copies made of a font's
// colour tables through FreeType, into a small file the benchmark reads while the terminal
// runs (CAT_BENCH_COUNTS names it; see CatCounters.hpp). The terminal's own children inherit it
// (the application's launcher starts the application proper), and count nothing.
#include "CatCounters.hpp"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

pellmoor::bench::CatCounts* counts() {
  static pellmoor::bench::CatCounts* mapped = [] {
    static const char* path = std::getenv("CAT_BENCH_COUNTS");
    if (!path) return static_cast<pellmoor::bench::CatCounts*>(nullptr);
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return static_cast<pellmoor::bench::CatCounts*>(nullptr);
    void* at = ::mmap(nullptr, sizeof(pellmoor::bench::CatCounts), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<pellmoor::bench::CatCounts*>(at);
  }();
  return mapped;
}

void add(std::uint64_t pellmoor::bench::CatCounts::*field, std::uint64_t amount = 1) {
  if (auto* c = counts())
    std::atomic_ref<std::uint64_t>(c->*field).fetch_add(amount, std::memory_order_relaxed);
}

constexpr unsigned long tag(const char (&name)[5]) {
  return static_cast<unsigned long>(name[0]) << 24 | static_cast<unsigned long>(name[1]) << 16 |
         static_cast<unsigned long>(name[2]) << 8 | static_cast<unsigned long>(name[3]);
}

template <typename Function> Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void* png_create_read_struct(const char* version, void* error, void* onError, void* onWarning) {
  using Create = void* (*)(const char*, void*, void*, void*);
  static const Create real = next<Create>("png_create_read_struct");
  add(&pellmoor::bench::CatCounts::pngDecodes);
  return real(version, error, onError, onWarning);
}

int FT_Load_Sfnt_Table(void* face, unsigned long table, long offset, unsigned char* buffer,
                       unsigned long* length) {
  using Load = int (*)(void*, unsigned long, long, unsigned char*, unsigned long*);
  static const Load real = next<Load>("FT_Load_Sfnt_Table");
  const int error = real(face, table, offset, buffer, length);
  const bool colour = table == tag("CBDT") || table == tag("CBLC") || table == tag("sbix") ||
                      table == tag("COLR") || table == tag("CPAL");
  if (colour && buffer && error == 0) {
    add(&pellmoor::bench::CatCounts::colourTableCopies);
    if (length) add(&pellmoor::bench::CatCounts::colourTableBytes, *length);
  }
  return error;
}
}
