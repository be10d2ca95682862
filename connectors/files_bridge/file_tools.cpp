// The Drive file tools: list, search and delete go through gdrive_request;
// upload and download send their own requests.
//
// Transfers stream: the upload's multipart body is generated while it is
// sent (the file is read in pieces from disk), and the download is written
// piece by piece into a temporary file beside the destination that replaces
// the destination only once the whole body has arrived. The reader and the
// writer run inside the HTTP transfer with the GIL released, so they use
// plain POSIX calls and never touch Python objects.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files_bridge.h"

namespace files_bridge {

namespace {

constexpr const char* kFileFields = "files(id, name, mimeType, size, modifiedTime)";
constexpr const char* kViewLinkPrefix = "https://drive.google.com/file/d/";

// ------------------------------------------------------------ small helpers

// Concatenation of str objects (and UTF-8 literals through py::str).
py::Obj cat(std::initializer_list<py::Obj> parts) {
  py::Obj out = py::str("");
  for (const py::Obj& p : parts) out = py::Obj::steal(PyUnicode_Concat(out.get(), p.get()));
  return out;
}

py::Obj decode_fs(const std::string& path) {
  return py::Obj::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::Obj os_error_text(int err, const py::Obj& path = {}) { return os_error(err, path).text_obj(); }

// A failure object of gdrive_request: a dict whose "ok" is exactly False.
bool is_failure_object(const py::Obj& result) {
  if (!result || !PyDict_Check(result.get())) return false;
  py::Obj ok = result.get("ok");
  return ok && ok.get() == Py_False;
}

py::Obj failure_error_text(const py::Obj& failure) {
  py::Obj error = failure.get("error");
  return error ? text_form(error) : py::str("Unknown error");
}

// Text of a failure caught by a tool's guard. Call inside a catch block.
py::Obj caught_text() {
  try {
    throw;
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    return e.text_obj();
  } catch (const core::HttpError& e) {
    return e.text_obj();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return py::str_lossy(e.what());
  }
}

// Drive file IDs are made of letters, digits, '-' and '_'. Anything else
// (an empty ID included) never reaches the service: "files/" with an empty
// ID or with "trash" names the collection or its trash, and DELETE on
// files/trash would empty the user's whole trash.
void check_file_id(const py::Obj& id_text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(id_text.get());
  if (n == 0) py::raise(PyExc_ValueError, "Invalid file ID: the file ID is empty");
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(id_text.get(), i);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      py::Obj msg = cat({py::str("Invalid file ID '"), id_text,
                         py::str("': a Drive file ID consists only of letters, digits, '-' and '_'")});
      PyErr_SetObject(PyExc_ValueError, msg.get());
      py::raise_current();
    }
  }
  std::string id = id_text.str_utf8();  // ASCII by now
  std::string lower;
  for (char c : id) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower == "trash" || lower == "generateids")
    py::raise(PyExc_ValueError, "Invalid file ID '" + id + "': it names an operation on all files, not a file");
}

// The detail shown for a failed upload or download: the service's
// error.message when its answer carries one, else the answer's body, else
// the failure's own text.
py::Obj error_detail(const core::HttpError& e) {
  py::Obj text = e.text_obj();
  const http::Response* resp = e.response();
  if (!resp) return text;
  try {
    py::Obj data = core::json_body(*resp);
    if (PyDict_Check(data.get())) {
      py::Obj error = data.get("error");
      if (!error) error = py::dict();
      if (PyDict_Check(error.get())) {
        py::Obj message = error.get("message");
        return text_form(message ? message : text);
      }
    }
  } catch (const py::Error& err) {
    if (!err.is_ordinary()) throw;
  }
  return resp->body.empty() ? text : core::text_body(*resp);
}

// Characters that would end a part header or its quoted value early.
bool has_header_breaker(const py::Obj& s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s.get(), i);
    if (c == '\r' || c == '\n' || c == 0) return true;
  }
  return false;
}

// A file name as a quoted-string value of a part's Content-Disposition.
std::string quote_filename(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c == '"' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string random_hex(size_t bytes) {
  static const char* hex = "0123456789abcdef";
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: fall back to something unique enough for a name.
      for (size_t i = got; i < bytes; ++i) buf[i] = static_cast<unsigned char>(std::rand());
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// ------------------------------------------------------- multipart upload

// Generates the two-part multipart/form-data body while libcurl sends it:
// the fixed head (metadata part and the file part's header), the file's
// bytes read from disk, and the closing delimiter. Runs without the GIL.
class MultipartBody {
 public:
  MultipartBody(std::string head, int fd, uint64_t file_size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), fd_(fd), file_size_(file_size) {}

  uint64_t total() const { return head_.size() + file_size_ + tail_.size(); }
  void rewind() {
    offset_ = 0;
    read_errno_ = 0;
    shrank_ = false;
  }
  int read_errno() const { return read_errno_; }
  bool shrank() const { return shrank_; }

  long read(char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
      uint64_t pos = offset_;
      if (pos < head_.size()) {
        size_t n = std::min<uint64_t>(len - done, head_.size() - pos);
        std::memcpy(buf + done, head_.data() + pos, n);
        done += n;
        offset_ += n;
      } else if (pos < head_.size() + file_size_) {
        uint64_t file_pos = pos - head_.size();
        size_t want = std::min<uint64_t>(len - done, file_size_ - file_pos);
        ssize_t n = pread(fd_, buf + done, want, static_cast<off_t>(file_pos));
        if (n < 0) {
          if (errno == EINTR) continue;
          read_errno_ = errno;
          return -1;
        }
        if (n == 0) {  // the file got shorter than when it was measured
          shrank_ = true;
          return -1;
        }
        done += static_cast<size_t>(n);
        offset_ += static_cast<uint64_t>(n);
        break;  // a short read from disk is handed over as it is
      } else {
        uint64_t tail_pos = pos - head_.size() - file_size_;
        if (tail_pos >= tail_.size()) break;
        size_t n = std::min<uint64_t>(len - done, tail_.size() - tail_pos);
        std::memcpy(buf + done, tail_.data() + tail_pos, n);
        done += n;
        offset_ += n;
      }
    }
    return static_cast<long>(done);
  }

 private:
  std::string head_, tail_;
  int fd_;
  uint64_t file_size_;
  uint64_t offset_ = 0;
  int read_errno_ = 0;
  bool shrank_ = false;
};

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// ---------------------------------------------------------- download file

// Python's os.path.dirname for a bytes path.
std::string dirname_of(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = p.substr(0, slash + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string basename_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Receives a download into a temporary file beside its destination and puts
// it in place only when the whole body has arrived. Nothing on disk changes
// before the first byte of a successful answer (or, for an empty body, the
// end of it). Every member function runs without the GIL.
class DownloadTarget {
 public:
  explicit DownloadTarget(std::string destination) : dest_(std::move(destination)) {}
  ~DownloadTarget() { discard(); }

  bool write(const char* data, size_t len) {
    if (fd_ < 0 && !prepare()) return false;
    while (len > 0) {
      ssize_t n = ::write(fd_, data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, nullptr);
        return false;
      }
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  // The whole body has arrived: flush it and rename it over the destination.
  bool commit() {
    if (fd_ < 0 && !prepare()) return false;
    if (fsync(fd_) != 0 && errno != EINVAL) {
      fail(errno, nullptr);
      return false;
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      fail(errno, nullptr);
      return false;
    }
    if (::rename(temp_.c_str(), final_.c_str()) != 0) {
      fail(errno, &dest_);
      return false;
    }
    temp_.clear();
    created_.clear();
    return true;
  }

  // Removes the temporary file and the folders this download created.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
    created_.clear();
  }

  bool failed() const { return err_ != 0 || !message_.empty(); }
  int error_number() const { return err_; }
  const std::optional<std::string>& error_path() const { return err_path_; }
  const std::string& message() const { return message_; }

 private:
  void fail(int err, const std::string* path) {
    err_ = err;
    if (path) err_path_ = *path;
    else err_path_.reset();
  }

  // os.makedirs(path, exist_ok=True), remembering what it created.
  bool make_dirs(const std::string& path) {
    std::string head = dirname_of(path), tail = basename_of(path);
    if (tail.empty()) {
      tail = basename_of(head);
      head = dirname_of(head);
    }
    struct stat st;
    if (!head.empty() && !tail.empty() && ::stat(head.c_str(), &st) != 0) {
      if (!make_dirs(head)) return false;
    }
    if (tail == ".") return true;
    if (::mkdir(path.c_str(), 0777) == 0) {
      created_.push_back(path);
      return true;
    }
    int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    fail(err, &path);
    return false;
  }

  bool prepare() {
    // A path this long can never be opened; refusing it here also keeps the
    // folder walk below shallow.
    if (dest_.size() >= PATH_MAX) {
      fail(ENAMETOOLONG, &dest_);
      return false;
    }
    // Folders: those of the destination exactly as it will be opened, so the
    // kernel resolves "..", symbolic links and the working directory the
    // same way for both.
    std::string dir = dirname_of(dest_);
    if (!dir.empty() && !make_dirs(dir)) return false;
    if (!dest_.empty() && dest_.back() == '/') {
      fail(EISDIR, &dest_);
      return false;
    }
    // What gets replaced: the destination, or the file a symbolic link at the
    // destination points to (the link stays).
    final_ = dest_;
    mode_t keep_mode = 0;
    bool replace_existing = false;
    struct stat st;
    if (::stat(dest_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        fail(EISDIR, &dest_);
        return false;
      }
      if (!S_ISREG(st.st_mode)) {
        message_ = "not a regular file";
        err_path_ = dest_;
        return false;
      }
      char* real = ::realpath(dest_.c_str(), nullptr);
      if (!real) {
        fail(errno, &dest_);
        return false;
      }
      final_ = real;
      std::free(real);
      keep_mode = st.st_mode & 07777;
      replace_existing = true;
    } else if (errno != ENOENT) {
      fail(errno, &dest_);
      return false;
    }
    std::string final_dir = dirname_of(final_);
    std::string base = basename_of(final_);
    if (base.size() > 100) base.resize(100);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = "." + base + "." + random_hex(6) + ".part";
      std::string temp = final_dir.empty() ? name : final_dir + "/" + name;
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        temp_ = temp;
        if (replace_existing) (void)::fchmod(fd_, keep_mode);
        return true;
      }
      if (errno != EEXIST) {
        fail(errno, &dest_);
        return false;
      }
    }
    fail(EEXIST, &dest_);
    return false;
  }

  std::string dest_;
  std::string final_;
  std::string temp_;
  int fd_ = -1;
  std::vector<std::string> created_;
  int err_ = 0;
  std::optional<std::string> err_path_;
  std::string message_;
};

// Text of a DownloadTarget failure, in the interpreter's OSError wording.
py::Obj target_error_text(const DownloadTarget& t) {
  py::Obj path = t.error_path() ? decode_fs(*t.error_path()) : py::Obj();
  if (!t.message().empty())
    return cat({py::str("Cannot write the download to "), path ? path.repr_obj() : py::str("?"),
                py::str(": " + t.message())});
  return os_error_text(t.error_number(), path);
}

}  // namespace

// ------------------------------------------------------ list, search, delete

core::Task<py::Obj> GoogleDrive::list_files(py::Obj args) {
  py::Obj text;
  try {
    py::Obj page_size = args.get("page_size");
    py::Obj params = py::dict({{"pageSize", page_size ? page_size : py::integer(10)}, {"fields", py::str(kFileFields)}});
    py::Obj result = co_await gdrive_request("files", "GET", params);
    text = is_failure_object(result) ? cat({py::str("Error listing files: "), failure_error_text(result)})
                                     : py::str(py::json_dumps_indent(result));
  } catch (...) {
    text = cat({py::str("Error listing files: "), caught_text()});
  }
  co_return text_content(text);
}

core::Task<py::Obj> GoogleDrive::search_files(py::Obj args) {
  py::Obj text;
  try {
    py::Obj query = args.item("query");
    py::Obj page_size = args.get("page_size");
    py::Obj params = py::dict({{"q", query},
                               {"pageSize", page_size ? page_size : py::integer(10)},
                               {"fields", py::str(kFileFields)}});
    py::Obj result = co_await gdrive_request("files", "GET", params);
    text = is_failure_object(result) ? cat({py::str("Error searching files: "), failure_error_text(result)})
                                     : py::str(py::json_dumps_indent(result));
  } catch (...) {
    text = cat({py::str("Error searching files: "), caught_text()});
  }
  co_return text_content(text);
}

core::Task<py::Obj> GoogleDrive::delete_file(py::Obj args) {
  py::Obj text;
  try {
    py::Obj file_id = text_form(args.item("file_id"));
    check_file_id(file_id);
    py::Obj result = co_await gdrive_request("files/" + http::encode_path_segment(file_id.str_utf8()), "DELETE");
    if (is_failure_object(result))
      text = cat({py::str("\u274c Failed to delete file "), file_id, py::str(": "), failure_error_text(result)});
    else
      text = cat({py::str("\U0001F5D1\uFE0F File "), file_id, py::str(" deleted successfully")});
  } catch (...) {
    text = cat({py::str("Error deleting file: "), caught_text()});
  }
  co_return text_content(text);
}

// ------------------------------------------------------------------ upload

core::Task<py::Obj> GoogleDrive::upload_file(py::Obj args) {
  py::Obj text;
  try {
    py::Obj file_path = args.get("file_path");
    if (!file_path) co_return text_content("Error: Missing required parameter 'file_path'");
    py::Obj mime_type = args.get("mime_type");
    if (!mime_type) co_return text_content("Error: Missing required parameter 'mime_type'");

    py::Obj os_path = py::import("os.path");
    py::Obj name = args.get("name");
    if (!name || !name.truthy()) name = os_path.attr("basename").call({file_path});
    py::Obj parent_id = args.get("parent_id");

    if (!os_path.attr("isabs").call({file_path}).truthy()) file_path = os_path.attr("abspath").call({file_path});
    if (!os_path.attr("exists").call({file_path}).truthy())
      co_return text_content(cat({py::str("Error: File not found at path '"), file_path,
                                  py::str("'. Please provide a valid file path.")}));
    if (!os_path.attr("isfile").call({file_path}).truthy())
      co_return text_content(
          cat({py::str("Error: Path '"), file_path, py::str("' is not a file. Please provide a valid file path.")}));

    // Metadata and the two parts' headers. Name and content type go into
    // header lines, so nothing in them may end a line.
    if (!name.is_str()) {
      PyErr_Format(PyExc_TypeError, "name must be a string, not %.200s", name.type_name());
      py::raise_current();
    }
    if (!mime_type.is_none() && !mime_type.is_str()) {
      PyErr_Format(PyExc_TypeError, "mime_type must be a string, not %.200s", mime_type.type_name());
      py::raise_current();
    }
    if (has_header_breaker(name)) py::raise(PyExc_ValueError, "name must not contain CR, LF or NUL characters");
    if (mime_type.is_str() && has_header_breaker(mime_type))
      py::raise(PyExc_ValueError, "mime_type must not contain CR, LF or NUL characters");
    std::string content_type = py::missing_text(mime_type) ? "application/octet-stream" : mime_type.str_utf8();

    py::Obj metadata = py::dict({{"name", name}});
    if (parent_id && parent_id.truthy()) metadata.set("parents", py::list({parent_id}));
    std::string metadata_text = py::json_dumps(metadata);

    std::string url = module_str("GOOGLE_UPLOAD_API_BASE") + "?uploadType=multipart";
    std::string boundary = random_hex(16);
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"metadata\"; filename=\"metadata.json\"\r\n"
                       "Content-Type: application/json\r\n\r\n" +
                       metadata_text + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       quote_filename(name.str_utf8()) + "\"\r\nContent-Type: " + content_type + "\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";

    // The local file, and the text for one that cannot be read: `err` is
    // the errno of the failure (0 when there is none), `why` its detail.
    auto unreadable = [&file_path](int err, const py::Obj& why) {
      if (err == EACCES || err == EPERM)
        return text_content(cat({py::str("Error: Permission denied to read file '"), file_path, py::str("'")}));
      return text_content(cat({py::str("Error: Unable to read file '"), file_path, py::str("': "), why}));
    };
    std::string fs_path = encode_fs(file_path);
    FdCloser file;
    file.fd = ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    int open_errno = file.fd < 0 ? errno : (::fstat(file.fd, &st) != 0 ? errno : 0);
    if (open_errno) co_return unreadable(open_errno, os_error_text(open_errno, file_path));
    if (!S_ISREG(st.st_mode)) co_return unreadable(0, py::str("not a regular file"));

    // Files that report no size (those of /proc, for example) may still have
    // content; they are small, so they are read whole and sent from memory.
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (file_size == 0) {
      int read_errno = 0;
      {
        py::AllowThreads nogil;
        char buf[65536];
        while (true) {
          ssize_t n = ::read(file.fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) read_errno = errno;
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
      }
      if (read_errno) co_return unreadable(read_errno, os_error_text(read_errno));
    }
    MultipartBody body(std::move(head), file.fd, file_size, std::move(tail));
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.connect_timeout = default_timeout();
    req.io_timeout = default_timeout();
    req.body_size = body.total();
    req.body_reader = [&body](char* buf, size_t len) { return body.read(buf, len); };
    auto send = [&]() {
      body.rewind();
      req.headers = {{"Authorization", core::value_text(bearer())},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
      return core::perform_http(req);
    };

    http::Result result = send();
    if (result.response && result.response->status == 401) {
      py::log(logger(), "warning", "Access token expired during upload, refreshing...");
      if (co_await refresh_access_token()) result = send();
    }

    // The file could not be read while it was being sent.
    if (!result.response && (body.read_errno() || body.shrank())) {
      int err = body.read_errno();
      py::Obj why = err ? os_error_text(err) : py::str("the file got shorter while it was being sent");
      co_return unreadable(err, why);
    }
    std::optional<core::HttpError> http_failure;
    if (!result.response)
      http_failure = core::HttpError::from_failure(*result.failure);
    else if (!result.response->ok())
      http_failure = core::HttpError::from_status(std::move(*result.response));
    if (http_failure)
      co_return text_content(cat({py::str("Error: HTTP request failed: "), error_detail(*http_failure)}));

    py::Obj data;
    try {
      data = core::json_body(*result.response);
    } catch (const py::Error& e) {
      if (!e.is_ordinary() || !py::is_json_decode_error(e)) throw;
      text = cat({py::str("Error: Invalid response from Google Drive API: "), e.text_obj()});
    }
    if (text) co_return text_content(text);
    if (!PyDict_Check(data.get())) {
      PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'get'", data.type_name());
      py::raise_current();
    }
    py::Obj id = text_form(data.get("id"));
    py::Obj drive_name = text_form(data.get("name"));
    text = cat({py::str("File uploaded successfully!\nFile ID: "), id, py::str("\nName: "), drive_name,
                py::str(std::string("\nView at: ") + kViewLinkPrefix), id, py::str("/view")});
  } catch (...) {
    text = cat({py::str("Error: "), caught_text()});
  }
  co_return text_content(text);
}

// ---------------------------------------------------------------- download

core::Task<py::Obj> GoogleDrive::download_file(py::Obj args) {
  py::Obj text;
  try {
    py::Obj file_id = text_form(args.item("file_id"));
    py::Obj destination = args.item("destination");
    check_file_id(file_id);
    // The destination is checked before anything is sent where that needs no
    // disk access: it must be a usable path.
    if (!destination.is_str()) {
      PyErr_Format(PyExc_TypeError, "expected str, bytes or os.PathLike object, not %.200s", destination.type_name());
      py::raise_current();
    }
    std::string dest_path = encode_fs(destination);
    if (dest_path.find('\0') != std::string::npos) py::raise(PyExc_ValueError, "embedded null byte");
    if (dest_path.empty()) co_return text_content(cat({py::str("Error: "), os_error_text(ENOENT, destination)}));

    std::string url = module_str("GOOGLE_DRIVE_API_BASE") + "/files/" +
                      http::encode_path_segment(file_id.str_utf8()) + "?alt=media";
    DownloadTarget target(dest_path);
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.connect_timeout = request_timeout();
    req.io_timeout = request_timeout();
    req.sink = [&target](const char* data, size_t len) { return target.write(data, len); };
    auto send = [&]() {
      req.headers = core::header_pairs(headers);
      return core::perform_http(req);
    };

    http::Result result = send();
    if (result.response && result.response->status == 401) {
      py::log(logger(), "warning", "Access token expired during download, refreshing...");
      if (co_await refresh_access_token()) result = send();
    }

    if (result.response && result.response->ok()) {
      bool committed = [&] {
        py::AllowThreads nogil;
        return target.commit();
      }();
      if (committed)
        co_return text_content(cat({py::str("\u2705 File "), file_id, py::str(" saved to "), destination}));
    }
    {
      py::AllowThreads nogil;
      target.discard();
    }
    if (target.failed()) co_return text_content(cat({py::str("Error: "), target_error_text(target)}));
    core::HttpError failure = result.response ? core::HttpError::from_status(std::move(*result.response))
                                              : core::HttpError::from_failure(*result.failure);
    text = cat({py::str("Error downloading file: "), error_detail(failure)});
  } catch (...) {
    text = cat({py::str("Error: "), caught_text()});
  }
  co_return text_content(text);
}

}  // namespace files_bridge
