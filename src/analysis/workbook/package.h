// The .xlsx package: the zip archive, the bounds on what a part may inflate
// to, and the expat parser that each part is streamed into.
#pragma once

#include <expat.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mirelund::xlsx {

inline constexpr std::string_view kMainNs =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kMainNsStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kRelNsStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

inline constexpr char kNsSeparator = '\x01';

// Throws the reader's one kind of error: the file and what is wrong with it.
[[noreturn]] void fail(const std::string& path, const std::string& what);

// An element or attribute name as expat reports it with namespace processing:
// "uri\x01local", or just "local" when it has no namespace.
struct XmlName {
  std::string_view uri;
  std::string_view local;
};
XmlName split_name(const char* name);
bool is_main(const XmlName& n);
bool is_main(const XmlName& n, std::string_view local);

// The local name of an element in the spreadsheet namespace, or "". The
// sheet parser calls this for every element, so it compares the known
// prefix instead of measuring the whole name first, and leaves measuring
// the local name to callers that need its length.
const char* main_local(const char* name);

// Whether a NUL-terminated name is `want`, without measuring the name.
inline bool name_is(const char* name, std::string_view want) {
  for (char c : want) {
    if (*name++ != c) return false;
  }
  return *name == 0;
}

// The value of the attribute with that local name and namespace, or null.
const char* find_attr(const XML_Char** atts, std::string_view local, std::string_view uri = {});

// The value of an attribute without namespace whose name is one letter.
const char* short_attr(const XML_Char** atts, char letter);

// Receives a part's inflated bytes: buffer(n) gives room for up to n bytes,
// consume(n, last) takes the n bytes written there and returns false when it
// wants no more of the part (nothing further is then inflated). Both are
// called on the thread that called Package::stream, one call at a time, also
// when the part is inflated ahead on a second thread: that thread only fills
// chunks of its own, which the calling thread copies into buffer().
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual char* buffer(std::size_t n) = 0;
  virtual bool consume(std::size_t n, bool last) = 0;
};

// An open .xlsx package. Opening checks that the file is a zip archive.
class Package {
 public:
  explicit Package(const std::string& path);

  const std::string& path() const { return path_; }

  // The index of a part, or -1. Part names compare case-insensitively in the
  // package format, so a second, case-blind look-up catches odd producers.
  zip_int64_t locate(const std::string& name) const;
  bool has(const std::string& name) const { return locate(name) >= 0; }

  // The inflated size the archive declares for a part, 0 when unknown.
  std::uint64_t declared_size(const std::string& name) const;

  // Streams a part's inflated bytes into the sink in chunks, refusing parts
  // that inflate beyond the bounds while reading, not only by the sizes the
  // archive declares. Without `read_ahead`, nothing is inflated before the
  // sink asks for it, for a caller that may stop early. Blocks until the part
  // is done; a thread started to inflate ahead is joined before it returns or
  // throws.
  void stream(const std::string& name, ChunkSink& sink, bool read_ahead = true) const;

  // Bounds on one inflated part. A real sheet of a million rows inflates to a
  // few hundred MB at a ratio well under 100:1; a zip bomb passes both.
  static constexpr std::uint64_t kMaxPartBytes = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kRatioCheckFrom = std::uint64_t{16} << 20;
  static constexpr std::uint64_t kMaxRatio = 1000;

  // Parts from this declared size are inflated on a second thread while
  // they are parsed; smaller ones are not worth a thread.
  static constexpr std::uint64_t kInflateThreadFrom = std::uint64_t{1} << 20;

 private:
  struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
  };

  std::string path_;
  std::unique_ptr<zip_t, ZipCloser> zip_;
};

// Whether large parts may be inflated on a second thread (the default on a
// machine with more than one core). Tests turn it off to read through the
// one-thread path that single-core machines take.
void allow_inflate_thread(bool allowed);

// Runs expat over one part with the handler's start/end/text callbacks. A
// handler reports a fault by calling stop(); expat is halted and the fault
// thrown once control is back in C++ code. A handler that has read all it
// needs calls finish(): the rest of the part is neither inflated nor parsed.
// Document type declarations are refused outright, so no entity can ever be
// declared, let alone expanded. With `read_ahead` off, a large part is not
// inflated ahead on a second thread (see Package::stream).
class XmlParser : public ChunkSink {
 public:
  XmlParser(const Package& pkg, std::string part, bool read_ahead = true);
  ~XmlParser() override;
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  template <typename Handler>
  void run(Handler& handler) {
    handler_ = &handler;
    XML_SetElementHandler(
        parser_,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
          auto* self = static_cast<XmlParser*>(u);
          static_cast<Handler*>(self->handler_)->start(*self, name, atts);
        },
        [](void* u, const XML_Char* name) {
          auto* self = static_cast<XmlParser*>(u);
          static_cast<Handler*>(self->handler_)->end(*self, name);
        });
    XML_SetCharacterDataHandler(parser_, [](void* u, const XML_Char* s, int len) {
      auto* self = static_cast<XmlParser*>(u);
      static_cast<Handler*>(self->handler_)->text(s, static_cast<std::size_t>(len));
    });
    pkg_.stream(part_, *this, read_ahead_);
  }

  // Expat owns the buffer, so inflated bytes land where the parser reads
  // them without a copy.
  char* buffer(std::size_t n) override;
  bool consume(std::size_t n, bool last) override;

  void stop(std::string what);
  void finish();

 private:
  static void on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int);
  static void on_entity(void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*);

  const Package& pkg_;
  std::string part_;
  XML_Parser parser_ = nullptr;
  void* handler_ = nullptr;
  std::string error_;
  bool read_ahead_ = true;
  bool finished_ = false;
};

}  // namespace mirelund::xlsx
