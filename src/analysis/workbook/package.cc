/*
 * Opens a workbook's zip archive with libzip and streams single parts from it to a sink, which
 * lends a buffer and then consumes what was written there. XmlParser supplies that pair of calls
 * on top of Expat's own buffer, and turns parse faults into errors naming the part. Large parts
 * can be inflated on a second thread through a ring of chunks, while others are inflated on the
 * calling thread. Both ways check the inflated size as it grows, besides the size the archive
 * declares. Faults in the file are thrown through fail, and small helpers take apart the
 * namespace-qualified names Expat reports.
 */
#include "analysis/workbook/package.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "analysis/errors/error.h"
#include "analysis/platform/platform.h"

namespace mirelund::xlsx {
namespace {

// The most one read inflates, on either path; a ring of four such chunks takes 1 MiB.
constexpr std::size_t kChunk = 256 * 1024;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The first bytes of a file, as many as it has up to `n`.
std::string head_of(const std::string& path, std::size_t n) {
  std::string head(n, '\0');
  std::FILE* f = open_file(path, "rb");
  if (!f) return {};
  // Cut to what was really read, so a short file gives a short head and the signature comparisons
  // simply do not match.
  head.resize(std::fread(head.data(), 1, n, f));
  std::fclose(f);
  return head;
}

// What a file that is no zip archive most likely is, and what the user can
// do about it: people pick CSV exports and old or locked Excel files here.
std::string not_a_zip(const std::string& path) {
  const std::string head = head_of(path, 4096);
  // A zip archive whose end was cut off still begins with a local file header.
  if (head.compare(0, 4, "PK\x03\x04") == 0) return "the zip archive is damaged or truncated";
  // Excel 97-2003 workbooks, and .xlsx workbooks saved with a password,
  // are OLE2 compound files.
  if (head.compare(0, 4, "\xD0\xCF\x11\xE0") == 0)
    return "not an .xlsx workbook (it is an Excel 97-2003 .xls file or a password-protected "
           "workbook): open it in a spreadsheet program and save it as an Excel workbook (.xlsx) "
           "without a password";
  // Has to come before the text test, since none_of is true for an empty range.
  if (head.empty()) return "not an .xlsx workbook (the file is empty)";
  // Bytes from 0x80 up count as text, so CSV files in UTF-8 or an 8-bit code page are recognised;
  // a zero byte rules text out.
  const bool text = std::none_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
  });
  if (text)
    return "not an .xlsx workbook (it is a text file such as CSV, not a zip archive): open it in "
           "a spreadsheet program and save it as an Excel workbook (.xlsx)";
  return "not an .xlsx workbook (the file is not a zip archive)";
}

// The ratio is tested only above kRatioCheckFrom, so small, highly repetitive parts pass. The max
// avoids dividing by zero when the compressed size is 0, which stream also passes when the archive
// gives none.
bool too_big(std::uint64_t inflated, std::uint64_t compressed) {
  if (inflated > Package::kMaxPartBytes) return true;
  return inflated > Package::kRatioCheckFrom &&
         inflated / std::max<std::uint64_t>(compressed, 1) > Package::kMaxRatio;
}

[[noreturn]] void bomb(const std::string& path, const std::string& name) {
  fail(path, "the part '" + name +
                 "' inflates beyond the allowed size (1 GiB, or 1000 times its compressed "
                 "size); refusing it as a possible zip bomb");
}

}  // namespace

void fail(const std::string& path, const std::string& what) {
  throw Error(ErrorKind::kInput, "Cannot read workbook '" + path + "': " + what);
}

// Expat joins namespace and local name with kNsSeparator. A name without it has no namespace, so
// uri is empty. Both views point into name and live only as long as it does.
XmlName split_name(const char* name) {
  std::string_view s(name);
  std::size_t sep = s.find(kNsSeparator);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

bool is_main(const XmlName& n) { return n.uri == kMainNs || n.uri == kMainNsStrict; }
bool is_main(const XmlName& n, std::string_view local) { return n.local == local && is_main(n); }

// Returns a pointer into name just past the separator, or an empty string, never null. The
// separator is read only after the whole namespace has matched, so a shorter name is not read past
// its end.
const char* main_local(const char* name) {
  for (std::string_view ns : {kMainNs, kMainNsStrict}) {
    if (std::strncmp(name, ns.data(), ns.size()) == 0 && name[ns.size()] == kNsSeparator) {
      return name + ns.size() + 1;
    }
  }
  return "";
}

// Expat passes names and values alternately, ended by a null pointer, hence the step of two. An
// attribute written without a prefix is found with an empty uri.
const char* find_attr(const XML_Char** atts, std::string_view local, std::string_view uri) {
  for (; *atts; atts += 2) {
    XmlName n = split_name(atts[0]);
    if (n.local == local && n.uri == uri) return atts[1];
  }
  return nullptr;
}

// Compares two bytes instead of splitting the name. A name with a namespace is longer than one
// character and so cannot match.
const char* short_attr(const XML_Char** atts, char letter) {
  for (; *atts; atts += 2) {
    if (atts[0][0] == letter && atts[0][1] == 0) return atts[1];
  }
  return nullptr;
}

Package::Package(const std::string& path) : path_(path) {
  std::error_code ec;
  auto status = std::filesystem::status(filesystem_path(path), ec);
  // Checked before libzip sees the path, so that a missing file or a folder gets its own message.
  if (!std::filesystem::exists(status)) fail(path, "no such file");
  if (std::filesystem::is_directory(status)) fail(path, "it is a folder, not a file");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    // Each case ends in fail, which throws, so none runs into the next.
    switch (err) {
      case ZIP_ER_NOZIP:
        fail(path, not_a_zip(path));
      case ZIP_ER_INCONS:
        fail(path, "the zip archive is damaged");
      case ZIP_ER_OPEN:
      case ZIP_ER_READ:
        fail(path, "the file cannot be opened for reading");
      default: {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // Copied because the text belongs to ze, which is released before the message is used.
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        fail(path, "cannot open the zip archive (" + msg + ")");
      }
    }
  }
  zip_.reset(z);
}

zip_int64_t Package::locate(const std::string& name) const {
  // The exact name wins; ignoring case is only a fallback, which matters when two entries differ
  // in case alone.
  zip_int64_t i = zip_name_locate(zip_.get(), name.c_str(), 0);
  if (i < 0) i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
  return i;
}

// Gives 0 for a missing part and for an unknown size as well as for an empty part.
std::uint64_t Package::declared_size(const std::string& name) const {
  zip_int64_t index = locate(name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (index < 0 || zip_stat_index(zip_.get(), index, 0, &st) != 0) return 0;
  return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
}

namespace {

// Inflates a part on its own thread into a small ring of chunks while the
// calling thread parses them, so that reading costs about the larger of
// inflating and parsing rather than their sum. The inflating thread checks
// the size bounds as it goes and hands its fault over with the chunks.
class InflateAhead {
 public:
  InflateAhead(zip_file_t* file, std::uint64_t compressed) : file_(file), compressed_(compressed) {
    for (auto& c : chunks_) c.data.reset(new char[kChunk]);
    // Started only once the chunks have their memory, since the thread writes to them at once.
    thread_ = std::thread([this] { inflate(); });
  }
  // Also runs when the consumer stops early or throws. The flag is set under the lock so that a
  // waiting inflater cannot miss it, and the join keeps the chunks and the file alive until the
  // thread has left them.
  ~InflateAhead() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // Hands the next chunk to `use(data, size, last)`; false after the last.
  // Reports the inflating thread's fault through `fault(too_big, what)`,
  // which throws.
  template <typename Use, typename Fault>
  bool next(Use&& use, Fault&& fault) {
    Chunk* c = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return filled_ > 0; });
      // The chunk can be used without the lock, because the inflater cannot reuse the slot until
      // filled_ is lowered below.
      c = &chunks_[read_ % kChunks];
    }
    if (c->fault) fault(c->too_big, c->what);
    bool last = c->size == 0;
    use(c->data.get(), c->size, last);
    {
      std::lock_guard lock(mutex_);
      ++read_;
      --filled_;
    }
    changed_.notify_all();
    // After the last chunk the inflating thread has ended, so a further call would wait for ever.
    return !last;
  }

 private:
  static constexpr std::size_t kChunks = 4;
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool fault = false;
    bool too_big = false;  // the fault is the size bounds
    std::string what;
  };

  void inflate() {
    std::uint64_t total = 0;
    for (std::size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mutex_);
        // Slots are filled and read in the same order, so with fewer than four filled, slot i % 4
        // is free: chunk 4 goes into slot 0 once chunk 0 has been released.
        changed_.wait(lock, [&] { return cancelled_ || filled_ < kChunks; });
        if (cancelled_) return;
      }
      Chunk& c = chunks_[i % kChunks];
      zip_int64_t n = zip_fread(file_, c.data.get(), kChunk);
      c.size = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n < 0) {
        c.fault = true;
        c.what = std::string("is damaged (") + zip_file_strerror(file_) + ")";
      } else if (too_big(total += c.size, compressed_)) {
        // The chunk that crosses the bound is handed over as a fault, which next reports before
        // its data could be used.
        c.fault = c.too_big = true;
      }
      {
        std::lock_guard lock(mutex_);
        // Raised only after the chunk's fields are written, since this count is what lets the
        // reader look at them.
        ++filled_;
      }
      changed_.notify_all();
      if (n <= 0 || c.fault) return;
    }
  }

  zip_file_t* file_;
  std::uint64_t compressed_;
  std::array<Chunk, kChunks> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both are changed under mutex_. filled_ stays between 0 and kChunks, and read_ % kChunks is the
  // oldest filled slot.
  std::size_t filled_ = 0, read_ = 0;
  bool cancelled_ = false;
  std::thread thread_;
};

std::atomic<bool> inflate_thread_allowed{true};

// Small parts are not worth a thread; one core has nothing to overlap.
bool inflate_ahead(std::uint64_t declared_size) {
  // hardware_concurrency may return 0 when the number of cores is unknown; the part is then
  // inflated on the calling thread.
  return declared_size >= Package::kInflateThreadFrom && inflate_thread_allowed &&
         std::thread::hardware_concurrency() > 1;
}

}  // namespace

void allow_inflate_thread(bool allowed) { inflate_thread_allowed = allowed; }

void Package::stream(const std::string& name, ChunkSink& sink, bool read_ahead) const {
  zip_int64_t index = locate(name);
  if (index < 0) fail(path_, "the part '" + name + "' is missing");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, 0, &st) != 0)
    fail(path_, "the part '" + name + "' is damaged");
  std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // Refuses by the declared size before anything is inflated. The declaration may be absent or
  // untrue, so the real total is checked again while reading.
  if ((st.valid & ZIP_STAT_SIZE) && too_big(declared, compressed)) bomb(path_, name);
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip_.get(), index, 0));
  if (!file) {
    fail(path_, "the part '" + name + "' cannot be opened (" + zip_strerror(zip_.get()) + ")");
  }
  if (read_ahead && inflate_ahead(declared)) {
    // Declared after file and so destroyed before it: the thread is joined before the part is
    // closed, also when an error is thrown.
    InflateAhead ahead(file.get(), compressed);
    bool wanted = true;
    auto use = [&](const char* data, std::size_t n, bool last) {
      // Expat has no buffer to give for zero bytes before its first one, as
      // when a part declared large turns out empty: the empty last chunk only
      // ends the part.
      if (n > 0) std::memcpy(sink.buffer(n), data, n);
      wanted = sink.consume(n, last);
    };
    auto fault = [&](bool too_big, const std::string& what) {
      if (too_big) bomb(path_, name);
      fail(path_, "the part '" + name + "' " + what);
    };
    // When the sink wants no more, the loop ends and the destructor of ahead cancels the rest of
    // the inflating.
    while (ahead.next(use, fault) && wanted) {
    }
    return;
  }
  std::uint64_t total = 0;
  for (;;) {
    // Here libzip writes straight into the sink's buffer, which saves the copy the threaded path
    // makes.
    char* buf = sink.buffer(kChunk);
    zip_int64_t n = zip_fread(file.get(), buf, kChunk);
    if (n < 0) {
      fail(path_, "the part '" + name + "' is damaged (" + zip_file_strerror(file.get()) + ")");
    }
    total += static_cast<std::uint64_t>(n);
    // Checked before consume, so the chunk that crosses the bound does not reach the sink.
    if (too_big(total, compressed)) bomb(path_, name);
    // The empty read is passed on too, marked as last, so that the parser can report a document
    // that ends too soon.
    if (!sink.consume(static_cast<std::size_t>(n), n == 0) || n == 0) break;
  }
}

XmlParser::XmlParser(const Package& pkg, std::string part, bool read_ahead)
    : pkg_(pkg), part_(std::move(part)), read_ahead_(read_ahead) {
  parser_ = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (!parser_) throw std::bad_alloc();
  // The handlers get this pointer back, so the object must stay at the same address while the
  // parser is in use.
  XML_SetUserData(parser_, this);
  XML_SetStartDoctypeDeclHandler(parser_, &XmlParser::on_doctype);
  XML_SetEntityDeclHandler(parser_, &XmlParser::on_entity);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlParser::~XmlParser() { XML_ParserFree(parser_); }

// The memory belongs to Expat. The caller fills it and then calls consume with the number of bytes
// written, at most n.
char* XmlParser::buffer(std::size_t n) {
  void* b = XML_GetBuffer(parser_, static_cast<int>(n));
  if (!b) throw std::bad_alloc();
  return static_cast<char*>(b);
}

bool XmlParser::consume(std::size_t n, bool last) {
  if (XML_ParseBuffer(parser_, static_cast<int>(n), last) != XML_STATUS_OK) {
    // Stopping the parser makes Expat report an error even after finish, so the flag tells a
    // wanted end from a fault. A message recorded by stop comes first, or the reader would only
    // learn that parsing was aborted.
    if (finished_ && error_.empty()) return false;
    if (!error_.empty()) fail(pkg_.path(), "the part '" + part_ + "' " + error_);
    fail(pkg_.path(), "the part '" + part_ + "' is not well-formed XML (" +
                          XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                          std::to_string(XML_GetCurrentLineNumber(parser_)) + ")");
  }
  return true;
}

// Records the fault instead of throwing, because it is called from handlers inside Expat's C code;
// consume throws once Expat has returned. The first message is kept, as Expat may still call
// handlers after being stopped.
void XmlParser::stop(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  XML_StopParser(parser_, XML_FALSE);
}

// For a handler that has seen enough: consume then returns false, which ends the stream without an
// error.
void XmlParser::finish() {
  finished_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

void XmlParser::on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlParser*>(u)->stop("holds a document type declaration, which is not allowed");
}

// The predefined entities such as &amp; need no declaration and do not come here.
void XmlParser::on_entity(void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<XmlParser*>(u)->stop("declares an entity, which is not allowed");
}

}  // namespace mirelund::xlsx
