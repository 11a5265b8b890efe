// The floor for reading a sheet: inflate the parts with libzip and run expat
// over each with handlers that do nothing, in one thread. A sheet that refers
// to shared strings cannot be read without its shared strings part, so its
// floor takes both. With --inflate-only the parts are inflated and not
// parsed: a reader that inflates on a second thread while it parses is
// bound by the larger of that time and the parsing alone. With --namespaces
// expat also does the namespace processing the reader relies on.
#include <expat.h>
#include <sys/resource.h>
#include <zip.h>

#include <cstdio>
#include <cstring>

namespace {

// Inflated bytes of the part, or -1 when it cannot be read or parsed.
long long inflate_and_parse(zip_t* z, const char* part, bool parse, bool namespaces) {
  zip_file_t* f = zip_fopen(z, part, 0);
  if (!f) return -1;
  if (!parse) {
    static char buf[256 * 1024];
    long long total = 0;
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) != 0; total += n) {
      if (n < 0) return -1;
    }
    zip_fclose(f);
    return total;
  }
  XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, '\x01') : XML_ParserCreate(nullptr);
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
  bool parse = !(argc > 1 && std::strcmp(argv[1], "--inflate-only") == 0);
  bool namespaces = argc > 1 && std::strcmp(argv[1], "--namespaces") == 0;
  int first = parse && !namespaces ? 1 : 2;
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: %s [--inflate-only | --namespaces] <file.xlsx> <part>...\n",
                 argv[0]);
    return 2;
  }
  int err = 0;
  zip_t* z = zip_open(argv[first], ZIP_RDONLY, &err);
  if (!z) return 1;
  long long total = 0;
  for (int i = first + 1; i < argc; ++i) {
    long long n = inflate_and_parse(z, argv[i], parse, namespaces);
    if (n < 0) return 1;
    total += n;
  }
  zip_discard(z);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("inflated_bytes %lld\npeak_rss_bytes %ld\n", total, ru.ru_maxrss * 1024L);
}
