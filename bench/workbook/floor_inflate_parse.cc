// The floor for reading a sheet: inflate the parts with libzip and run expat
// over each with handlers that do nothing. No reader can be faster than this
// on the same parts. A sheet that refers to shared strings cannot be read
// without its shared strings part, so its floor takes both.
#include <expat.h>
#include <sys/resource.h>
#include <zip.h>

#include <cstdio>

namespace {

// Inflated bytes of the part, or -1 when it cannot be read or parsed.
long long inflate_and_parse(zip_t* z, const char* part) {
  zip_file_t* f = zip_fopen(z, part, 0);
  if (!f) return -1;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetElementHandler(
      p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
  constexpr int kChunk = 256 * 1024;
  long long total = 0;
  for (;;) {
    void* buf = XML_GetBuffer(p, kChunk);
    zip_int64_t n = zip_fread(f, buf, kChunk);
    if (n < 0) return -1;
    total += n;
    if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) != XML_STATUS_OK) return -1;
    if (n == 0) break;
  }
  XML_ParserFree(p);
  zip_fclose(f);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <file.xlsx> <part>...\n", argv[0]);
    return 2;
  }
  int err = 0;
  zip_t* z = zip_open(argv[1], ZIP_RDONLY, &err);
  if (!z) return 1;
  long long total = 0;
  for (int i = 2; i < argc; ++i) {
    long long n = inflate_and_parse(z, argv[i]);
    if (n < 0) return 1;
    total += n;
  }
  zip_discard(z);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("inflated_bytes %lld\npeak_rss_bytes %ld\n", total, ru.ru_maxrss * 1024L);
}
