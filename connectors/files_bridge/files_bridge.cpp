// Google Drive connector: its identity, descriptors and tool table first,
// then configuration, token file, OAuth, the authentication tools and the
// request function. The file tools live in file_tools.cpp.
#include "files_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"

namespace files_bridge {

namespace {

// These addresses are only defaults. init_module publishes them as module attributes, and the
// methods look the values up by attribute name through module_str, so a new use should do the same
// and not read the constant directly.
constexpr const char* kDriveApiBase = "https://www.googleapis.com/drive/v3";
constexpr const char* kUploadApiBase = "https://www.googleapis.com/upload/drive/v3/files";
constexpr const char* kOAuthAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr const char* kOAuthTokenUrl = "https://oauth2.googleapis.com/token";
// Page that explains how to obtain an authorisation code (shown by the
// start-up instructions); a deployment may point it elsewhere.
constexpr const char* kAuthHelpUrl = "https://developers.google.com/identity/protocols/oauth2";

}  // namespace

// ------------------------------------------- identity, descriptors, tool table

const core::Identity& GoogleDrive::identity() const {
  // A function-local static is built once, on the first call, so the returned reference stays
  // valid for the rest of the process.
  static const core::Identity id{"Google Drive", "gdrive-server", "1.1.0"};
  return id;
}

namespace {

using core::descriptor;
using core::prop;

// The names here repeat those in kTools, so a tool that is added, renamed or removed has to change
// in both places. The trailing list in a descriptor names the required arguments: search needs
// query, while page_size may be left out and is declared with a default of 10.
py::Obj build_tools() {
  return py::list({
      descriptor("gdrive_authenticate",
                 "Complete Google Drive OAuth 2.0 authentication flow. Call without arguments to start, then with "
                 "authorization_code to complete.",
                 {{"authorization_code", prop("string", {}, "OAuth authorization code from Google")},
                  {"redirect_uri", prop("string", py::str(kDefaultRedirectUri), "Redirect URI used for authorization")}}),
      descriptor("gdrive_auth_status", "Check current Google Drive authentication status", {}),
      descriptor("gdrive_list_files", "List files in Google Drive", {{"page_size", prop("integer", py::integer(10))}}),
      descriptor("gdrive_search_files", "Search files in Google Drive",
                 {{"query", prop("string", {}, "Search query using Drive query syntax")},
                  {"page_size", prop("integer", py::integer(10))}},
                 {"query"}),
      descriptor("gdrive_upload_file", "Upload a file to Google Drive",
                 {{"file_path", prop("string")},
                  {"mime_type", prop("string")},
                  {"name", prop("string", {}, "Optional file name override")},
                  {"parent_id", prop("string", {}, "Optional folder ID")}},
                 {"file_path", "mime_type"}),
      descriptor("gdrive_download_file", "Download a file from Google Drive",
                 {{"file_id", prop("string")}, {"destination", prop("string", {}, "Path to save file")}},
                 {"file_id", "destination"}),
      descriptor("gdrive_delete_file", "Delete a file from Google Drive", {{"file_id", prop("string")}}, {"file_id"}),
  });
}

// The table has static storage because tool_table() hands out a span over it and kDef refers to it
// as well; neither makes a copy here.
constexpr core::ToolEntry kTools[] = {
    core::tool<&GoogleDrive::authenticate>("gdrive_authenticate", "_authenticate"),
    core::tool<&GoogleDrive::auth_status>("gdrive_auth_status", "_auth_status"),
    core::tool<&GoogleDrive::list_files>("gdrive_list_files", "_list_files"),
    core::tool<&GoogleDrive::search_files>("gdrive_search_files", "_search_files"),
    core::tool<&GoogleDrive::upload_file>("gdrive_upload_file", "_upload_file"),
    core::tool<&GoogleDrive::download_file>("gdrive_download_file", "_download_file"),
    core::tool<&GoogleDrive::delete_file>("gdrive_delete_file", "_delete_file"),
};

}  // namespace

std::span<const core::ToolEntry> GoogleDrive::tool_table() const { return kTools; }

// ---------------------------------------------------------------- helpers

namespace {

// An empty handle means the argument was not passed. That test comes first, so missing_text
// receives only a real object.
bool missing(const py::Obj& v) { return !v || py::missing_text(v); }
// Turns an empty handle into Python's None, so members that Python code can read, and dicts
// written as JSON, hold a real value.
py::Obj or_none(const py::Obj& v) { return v ? v : py::none(); }
// A usable token: a non-empty str.
bool is_token(const py::Obj& v) { return v && v.is_str() && PyUnicode_GET_LENGTH(v.get()) > 0; }

void log_error(const py::Obj& logger, const std::string& text) { py::log(logger, "error", text); }

std::string text_of(const py::Obj& v) { return v ? v.to_str() : std::string("None"); }

// Asks Python, so token_file is used as the object it is. os.path.exists answers False instead of
// raising for a dangling link or an unreachable directory, so callers treat those like an absent
// file.
bool path_exists(const py::Obj& path) {
  return py::import("os.path").attr("exists").call({path}).truthy();
}

// The token file's JSON object, read as text. Raises on any failure, and
// when the file holds some other JSON value.
py::Obj read_token_file(const py::Obj& path) {
  // read_text opens, reads and closes the file in one call, so no handle is left open when the
  // parsing below raises.
  py::Obj text = py::import("pathlib").attr("Path").call({path}).call_method("read_text");
  py::Obj data = py::json_loads(text);
  // A file holding [1, 2] parses well but has no members to look up, so it is turned into a
  // ValueError here. Python's JSON decoding errors are ValueErrors too, so both kinds of bad
  // content reach callers as the same class.
  if (!data.is_dict()) {
    PyErr_Format(PyExc_ValueError, "token file does not hold a JSON object (found %s)", data.type_name());
    py::raise_current();
  }
  return data;
}

// Seconds from a token answer's expires_in: an int or float, else 3600.
double expires_in_of(const py::Obj& answer) {
  py::Obj v = answer.get("expires_in");
  // The exact type checks leave out strings and bools: an expires_in of "3599" in quotes gives
  // 3600, while the number 3599 is used as it stands. Zero and negative numbers pass through
  // unchanged.
  if (v && !v.is_bool() && (PyLong_CheckExact(v.get()) || PyFloat_CheckExact(v.get()))) {
    double d = PyFloat_AsDouble(v.get());
    // An int too large for a double makes PyFloat_AsDouble set a Python error. It has to be
    // cleared before the default is returned, or it would surface in some later, unrelated Python
    // call.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return 3600.0;
    }
    if (std::isfinite(d)) return d;
  }
  return 3600.0;
}

// "scheme://host" of an address ("https://www.googleapis.com/drive/v3" -> "https://www.googleapis.com").
std::string origin_of(const std::string& url) {
  // For the example above, "://" is found at 5, the search for a slash starts at 8 and finds one
  // at 26, so the first 26 characters are kept. Starting past the scheme stops its own slashes
  // from matching. Without a scheme the search starts at 0, and without a later slash the whole
  // text is returned.
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', start);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Changes ASCII letters only and ignores the locale, which is enough for comparing HTTP method
// names.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Joins through Python's str.join, so a line that is already a Python string goes in without a
// trip through UTF-8. An empty string gives a blank line: "a", "", "b" becomes a, an empty line,
// then b.
py::Obj join_lines(std::initializer_list<py::Obj> lines) {
  py::Obj parts = py::list();
  for (const py::Obj& l : lines) parts.append(l);
  return py::str("\n").call_method("join", {parts});
}

// The shared record of a started authorization. authenticate fills it in when called without a
// code and clears pending when a code arrives; check_auth_status reads it. The other three members
// stay None until the first start.
py::Obj initial_auth_state() {
  return py::dict({{"pending", py::boolean(false)},
                   {"auth_url", py::none()},
                   {"expected_redirect_uri", py::none()},
                   {"state_token", py::none()}});
}

// A form-encoded POST to the token endpoint. The body holds the client
// secret and a code or refresh token: it is never logged.
http::Request token_request(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                            double timeout) {
  // The one timeout is used both for connecting and for I/O. Both grants, the authorization code
  // and the refresh token, build their request here, so they differ only in their form fields.
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = http::form_encode(form);
  req.connect_timeout = timeout;
  req.io_timeout = timeout;
  return req;
}

}  // namespace

// Uses Python's own filesystem encoding, so C calls see the same file name as os.path does. The
// bytes are copied by length, not up to the first NUL, which lets save_tokens_to_file find an
// embedded NUL afterwards.
std::string encode_fs(const py::Obj& path) {
  py::Obj b = py::Obj::steal(PyUnicode_EncodeFSDefault(path.get()));
  return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

// Calling OSError with an errno lets Python pick the matching subclass and wording: error 13
// becomes a PermissionError whose text starts with "[Errno 13]". The path is added only when one
// is given.
py::Error os_error(int err, const py::Obj& path) {
  py::Obj type = py::Obj::borrow(PyExc_OSError);
  py::Obj message = py::str(std::strerror(err));
  py::Obj exc = path ? type.call({py::integer(err), message, path}) : type.call({py::integer(err), message});
  return py::Error(exc.release());
}

// ---------------------------------------------------------------- construction

GoogleDrive::GoogleDrive(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
  // Slots for arguments that were not passed are empty handles, and the order of names here fixes
  // the meaning of a[0] to a[4] below. The names array repeats that order for the type checks, so
  // the two lists must stay in step.
  auto a = core::bind_args(args, kwargs, {"access_token", "refresh_token", "client_id", "client_secret", "token_file"},
                           "GoogleDriveConnector");
  const char* names[] = {"access_token", "refresh_token", "client_id", "client_secret", "token_file"};
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i]) py::check_optional_str(a[i], names[i]);

  // For the client settings and the file path an argument wins over its environment variable.
  // Tokens have one more source: argument, then token file, then environment.
  client_id = !missing(a[2]) ? a[2] : py::getenv_obj("GOOGLE_CLIENT_ID");
  client_secret = !missing(a[3]) ? a[3] : py::getenv_obj("GOOGLE_CLIENT_SECRET");
  if (!missing(a[4])) {
    token_file = a[4];
  } else {
    py::Obj env = py::getenv_obj("GOOGLE_TOKEN_FILE");
    // The fallback name is relative, so it refers to the working directory of the process at the
    // time of each access.
    token_file = env.is_none() ? py::str("google_tokens.json") : env;
  }

  // This is only a warning: an access token alone is enough for Drive requests. Without the client
  // settings, however, refresh_access_token and the code exchange decline to run.
  if (missing(client_id) || missing(client_secret)) {
    for (const char* line : {"⚠️  Google OAuth credentials not configured!", "Please set environment variables:",
                             "export GOOGLE_CLIENT_ID='your-client-id'",
                             "export GOOGLE_CLIENT_SECRET='your-client-secret'", "",
                             "Or provide them when initializing the connector."})
      py::write_stderr_line(line);
  }

  // token_file must be settled before this point, because load_tokens_from_file reads it. When
  // either token is missing the file is consulted for both, so a usable token in the file also
  // takes the place of one passed as an argument.
  access_token = or_none(a[0]);
  refresh_token = or_none(a[1]);
  if (missing(access_token) || missing(refresh_token)) load_tokens_from_file();
  if (missing(access_token)) access_token = py::getenv_obj("GOOGLE_DRIVE_ACCESS_TOKEN");
  if (missing(refresh_token)) refresh_token = py::getenv_obj("GOOGLE_DRIVE_REFRESH_TOKEN");

  // A refresh token alone does not get past this check, since nothing here exchanges it for an
  // access token during construction. The instructions go out before the process ends with status
  // 1.
  if (missing(access_token)) {
    log_error(logger(), "Missing GOOGLE_DRIVE_ACCESS_TOKEN environment variable");
    print_auth_instructions();
    py::exit_process(1);
  }

  // Needs the final access_token, so it comes after all the token sources. From here on,
  // install_access_token keeps this dict up to date.
  headers = py::dict({{"Authorization", bearer()}});
  tools = build_tools();
  auth_state = initial_auth_state();
}

// The token endpoint uses this timeout and Drive requests use request_timeout(). Each is looked up
// by its module attribute name, with the built-in constant passed along as the default.
double GoogleDrive::default_timeout() const { return module_seconds("GOOGLE_HTTP_TIMEOUT", kDefaultTimeout); }
double GoogleDrive::request_timeout() const {
  return module_seconds("GOOGLE_REQUEST_TIMEOUT", kRequestTimeout);
}

py::Obj GoogleDrive::bearer() const { return py::concat("Bearer ", access_token); }

// The one place that changes the token after construction has built the header. Assigning
// access_token alone would leave the old bearer value in headers, and the assignment has to come
// first because bearer() reads the member.
void GoogleDrive::install_access_token(const py::Obj& token) {
  access_token = token;
  headers.set("Authorization", bearer());
}

void GoogleDrive::print_auth_instructions() {
  const std::string rule(60, '=');
  // The help address comes from the module attribute, so a deployment's own page is shown. The
  // list is made of std::string objects throughout because a braced list in a range-for needs a
  // single element type.
  std::string help = module_str("GOOGLE_AUTH_HELP_URL");
  for (const std::string& line :
       {std::string(), rule, std::string("GOOGLE DRIVE AUTHENTICATION REQUIRED"), rule, "1. Visit: " + help,
        std::string("2. Follow the instructions to get an authorization code"),
        std::string("3. Use the 'gdrive_authenticate' tool with your authorization code"),
        std::string("4. Or set environment variables:"), std::string("   - GOOGLE_DRIVE_ACCESS_TOKEN"),
        std::string("   - GOOGLE_DRIVE_REFRESH_TOKEN"), std::string("   - GOOGLE_CLIENT_ID"),
        std::string("   - GOOGLE_CLIENT_SECRET"), rule, std::string()})
    py::write_stderr_line(line);
}

// ------------------------------------------------------------------ token file

void GoogleDrive::load_tokens_from_file() {
  // An ordinary error is kept and logged after the handler, and the method then returns normally.
  // Construction can therefore go on to the environment variables when the file is damaged. Any
  // other error is rethrown to the caller.
  std::optional<py::Error> failure;
  try {
    if (!path_exists(token_file)) return;
    py::Obj data = read_token_file(token_file);
    // A member replaces the held token only when it is a usable token: a
    // file without it (or with null/empty) never erases a token given to us.
    py::Obj file_access = data.get("access_token");
    py::Obj file_refresh = data.get("refresh_token");
    if (is_token(file_access)) access_token = file_access;
    if (is_token(file_refresh)) refresh_token = file_refresh;
    py::log(logger(), "info", "Tokens loaded from file");
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    failure = e;
  }
  if (failure) log_error(logger(), "Failed to load tokens from file: " + failure->text());
}

// Returns false on an ordinary failure instead of throwing, and logs it here, so callers need not
// log it again. why is optional and is written only on failure.
bool GoogleDrive::save_tokens_to_file(const py::Obj& tokens, std::string* why) {
  std::optional<std::string> reason;  // set exactly when the save failed
  try {
    // The JSON text is made before any file is touched, so a dict that cannot be serialised leaves
    // the disk as it was.
    std::string text = py::json_dumps(tokens);
    std::string path = encode_fs(token_file);
    // C file calls stop at the first NUL and would work on a shorter path than the one given. The
    // error is raised inside the try, so it comes back as an ordinary save failure.
    if (path.find('\0') != std::string::npos) py::raise(PyExc_ValueError, "embedded null byte");
    // A token file kept behind a symbolic link is updated where the link
    // points; the link itself stays.
    struct stat lst;
    // lstat looks at the link itself where stat would follow it. Renaming onto the link's own name
    // would replace the link with a plain file, so path is switched to the target first. realpath
    // allocates its result, which is why it is freed; if it fails, path keeps its value.
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
      }
    }
    // "/srv/app/tok.json" splits into "/srv/app/" and "tok.json", giving the pattern
    // "/srv/app/.tok.json.tmp-XXXXXX". A bare name gives an empty dir, so the file is made in the
    // working directory. It has to be the same directory because rename cannot cross filesystems.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The new contents go to a private (0600) file beside the old one, which
    // is then renamed over it: a failed write leaves the old tokens intact.
    std::string tmpl = dir + "." + (base.empty() ? std::string("tokens") : base) + ".tmp-XXXXXX";
    int err = 0;
    {
      // The interpreter lock is released while the disk is busy, so nothing in this block may
      // touch a Python object. It works on text, tmpl, path and err alone, and the Python error is
      // built from err after the block.
      py::AllowThreads nogil;
      // mkstemp overwrites the X characters with the name it chose, so it needs a writable,
      // NUL-terminated buffer. That buffer then names the file for rename and unlink.
      std::vector<char> name(tmpl.begin(), tmpl.end());
      name.push_back('\0');
      int fd = mkstemp(name.data());  // created with mode 0600
      if (fd < 0) {
        err = errno;
      } else {
        size_t done = 0;
        // write may accept only part of the data: if 600 of 1000 bytes are taken, the next round
        // sends 400 from offset 600. An interrupted call (EINTR) is repeated, and any other error
        // ends the loop.
        while (done < text.size() && !err) {
          ssize_t n = write(fd, text.data() + done, text.size() - done);
          if (n < 0 && errno != EINTR) err = errno;
          if (n > 0) done += static_cast<size_t>(n);
        }
        if (!err && fchmod(fd, 0600) != 0) err = errno;
        // The order matters: the data is flushed to disk before the rename gives it the real name,
        // so a crash should not leave the token file pointing at unwritten contents. Each step
        // runs only while err is 0, so the first error is the one reported.
        if (!err && fsync(fd) != 0) err = errno;
        // Runs even after an error, so the descriptor is released on every path. Its own error
        // counts only when nothing failed earlier.
        if (close(fd) != 0 && !err) err = errno;
        if (!err && rename(name.data(), path.c_str()) != 0) err = errno;
        if (err) unlink(name.data());
      }
    }
    // The message names token_file, the path the user knows, and not the temporary name.
    if (err) reason = os_error(err, token_file).text();
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    reason = e.text();
  }
  if (reason) {
    log_error(logger(), "Failed to save tokens to file: " + *reason);
    if (why) *why = *reason;
    return false;
  }
  py::log(logger(), "info", "Tokens saved to file");
  return true;
}

// ------------------------------------------------------------------------ OAuth

py::Obj GoogleDrive::get_authorization_url(const py::Obj& redirect_uri) {
  // The result is a string in both cases, so a caller that must tell an address from the error
  // text has to check client_id first, as authenticate does.
  py::check_arg(redirect_uri, "redirect_uri", &PyUnicode_Type);
  if (missing(client_id)) return py::str("Error: Client ID not configured");
  std::string origin = origin_of(module_str("GOOGLE_DRIVE_API_BASE"));
  std::string scopes = origin + "/auth/drive " + origin + "/auth/drive.file " + origin + "/auth/drive.metadata";
  // Every value is form-encoded, so no value can add or change parameters.
  std::string query = http::form_encode({{"client_id", client_id.to_str()},
                                         {"redirect_uri", redirect_uri.str_utf8()},
                                         {"response_type", "code"},
                                         {"scope", scopes},
                                         {"access_type", "offline"},
                                         {"prompt", "consent"}});
  return py::str(module_str("GOOGLE_OAUTH_AUTH_URL") + "?" + query);
}

// Ends in one of three shapes: None when the client settings are missing, a dict with "error" when
// the exchange fails, or Google's answer on success. Callers recognise success by a usable
// access_token. The parameters are taken by value so that the coroutine holds its own references.
core::Task<py::Obj> GoogleDrive::get_initial_tokens(py::Obj authorization_code, py::Obj redirect_uri) {
  py::check_arg(authorization_code, "authorization_code", &PyUnicode_Type);
  py::check_arg(redirect_uri, "redirect_uri", &PyUnicode_Type);
  // Cleared at the start so that authenticate cannot report a save failure left over from an
  // earlier exchange.
  last_save_error_.reset();
  py::Obj log = logger();
  if (missing(client_id) || missing(client_secret)) {
    log_error(log, "Client ID and Client Secret are required for authentication");
    co_return py::none();
  }
  auto error_object = [](const std::string& text) { return py::dict({{"error", py::str(text)}}); };
  auto unexpected = [&](const std::string& text) {
    log_error(log, "Unexpected error during token exchange: " + text);
    return error_object("Unexpected error: " + text);
  };

  // A value that cannot be sent (a lone surrogate has no UTF-8 form) is a
  // failure of the exchange like any other, not of the tool.
  http::Request req;
  std::optional<std::string> unsendable;
  try {
    req = token_request(module_str("GOOGLE_OAUTH_TOKEN_URL"),
                        {{"code", authorization_code.str_utf8()},
                         {"client_id", client_id.to_str()},
                         {"client_secret", client_secret.to_str()},
                         {"redirect_uri", redirect_uri.str_utf8()},
                         {"grant_type", "authorization_code"}},
                        default_timeout());
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    unsendable = e.text();
  }
  if (unsendable) co_return unexpected(*unsendable);
  http::Result r = core::perform_http(req);
  // Without a response there is a failure to classify. The timeout test comes first, so an error
  // that counted as both kinds would get the timeout message.
  if (!r.response) {
    core::HttpError e = core::HttpError::from_failure(*r.failure);
    if (e.is_timeout()) {
      log_error(log, "Token exchange timed out");
      co_return error_object("Request timed out. Please try again.");
    }
    if (e.is_network()) {
      log_error(log, "Network error during token exchange");
      co_return error_object("Network error. Please check your connection and try again.");
    }
    co_return unexpected(e.text());
  }
  const http::Response& resp = *r.response;

  // Decoding failures (not JSON, wrong shapes) end in the generic row.
  std::optional<py::Error> failure;
  py::Obj answer;
  try {
    // OAuth reports a rejected code as status 400 with a JSON body, which is why this status is
    // read in detail. Any other unsuccessful status goes through HttpError to the generic message.
    if (resp.status == 400) {
      py::Obj body = core::json_body(resp);
      if (!body.is_dict()) {
        PyErr_Format(PyExc_TypeError, "OAuth error answer is not a JSON object (found %s)", body.type_name());
        py::raise_current();
      }
      // contains() tells an absent member from one that is null: only an absent one gets the
      // placeholder. A null code is not a string, so it falls through to the last branch.
      py::Obj code = body.contains("error") ? body.get("error") : py::str("unknown_error");
      py::Obj desc = body.contains("error_description") ? body.get("error_description") : py::str("No details provided");
      log_error(log, "OAuth error: " + text_of(code) + " - " + text_of(desc));
      std::string text;
      // Google uses one code for several causes, so the description decides. "Malformed auth
      // code." contains "malformed" once lowered and asks for a new code, while "Bad Request"
      // matches neither word and asks for a restart.
      if (code.is_str() && code.str_utf8() == "invalid_grant") {
        if (!desc.is_str()) {
          PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'lower'", desc.type_name());
          py::raise_current();
        }
        std::string lower = desc.call_method("lower").str_utf8();
        if (lower.find("malformed") != std::string::npos)
          text = "Invalid authorization code format. Please get a new code.";
        else if (lower.find("expired") != std::string::npos)
          text = "Authorization code has expired. Please get a new code.";
        else
          text = "Invalid authorization code. Please restart the authentication process.";
      } else if (code.is_str() && code.str_utf8() == "invalid_client") {
        text = "Invalid client credentials. Check GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET.";
      } else if (code.is_str() && code.str_utf8() == "redirect_uri_mismatch") {
        text = "Redirect URI mismatch. The code was generated for a different redirect URI.";
      } else {
        text = "Authentication failed: " + text_of(desc);
      }
      co_return error_object(text);
    }
    if (!resp.ok()) throw core::HttpError::from_status(resp);
    answer = core::json_body(resp);
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    failure = e;
  } catch (const core::HttpError& e) {
    co_return unexpected(e.text());
  }
  if (failure) co_return unexpected(failure->text());

  // An answer that is not an object, such as a list, gives an empty handle, which is_token rejects
  // just like an absent, null or empty token.
  py::Obj token = answer.is_dict() ? answer.get("access_token") : py::Obj();
  if (!is_token(token)) {
    log_error(log, "No access token in response");
    co_return error_object("No access token received from Google");
  }

  // Put the new tokens in place. A refresh token is replaced only by a
  // usable one: an answer without it (or with null) keeps the one held.
  install_access_token(token);
  py::Obj new_refresh = answer.get("refresh_token");
  if (is_token(new_refresh)) refresh_token = new_refresh;
  // Stored as an absolute Unix time, because a duration would mean nothing to a later reader of
  // the file. An answer at 1000 with expires_in 3599 is saved as 4599, the value check_auth_status
  // compares with the clock.
  double expires_at = py::unix_time() + expires_in_of(answer);
  std::string why;
  // Writes a complete new object, so other members of an existing file are dropped here.
  // refresh_access_token, by contrast, edits the object it has read.
  bool saved = save_tokens_to_file(py::dict({{"access_token", access_token},
                                             {"refresh_token", or_none(refresh_token)},
                                             {"client_id", or_none(client_id)},
                                             {"client_secret", or_none(client_secret)},
                                             {"expires_at", py::real(expires_at)}}),
                                   &why);
  // A failed save does not fail the exchange, since the tokens are already in use in memory. The
  // reason is kept for authenticate to show.
  if (!saved) last_save_error_ = why.empty() ? std::string("unknown error") : why;
  // Updating the environment lets a connector built later in the same process find the new tokens
  // there. The refresh token may still be None, so it is tested before its text is taken.
  py::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", access_token.str_utf8());
  if (is_token(refresh_token)) py::setenv("GOOGLE_DRIVE_REFRESH_TOKEN", refresh_token.str_utf8());
  py::log(log, "info", "Authentication successful");
  // This is Google's full answer with the real tokens in it, so callers must not log or display it
  // whole.
  co_return answer;
}

// Reports the outcome as true or false and logs ordinary failures itself. gdrive_request depends
// on that when it decides whether to send a request again.
core::Task<bool> GoogleDrive::refresh_access_token() {
  py::Obj log = logger();
  if (missing(refresh_token) || missing(client_id) || missing(client_secret)) {
    log_error(log, "Missing refresh token, client ID, or client secret for token refresh");
    co_return false;
  }
  // Remembers whether the new token is already in place. If a later step such as setenv raises,
  // the handlers below log the error and the method still returns true, so the caller can use the
  // token.
  bool installed = false;
  std::optional<std::string> unexpected;
  try {
    http::Request req = token_request(module_str("GOOGLE_OAUTH_TOKEN_URL"),
                                      {{"client_id", client_id.to_str()},
                                       {"client_secret", client_secret.to_str()},
                                       {"refresh_token", refresh_token.to_str()},
                                       {"grant_type", "refresh_token"}},
                                      default_timeout());
    http::Result r = core::perform_http(req);
    std::optional<core::HttpError> failure;
    // Transport failures and unsuccessful statuses become one kind of error, so they share a log
    // line. Only the latter carry a response, hence the test before its status is read; 400 is the
    // answer to a rejected refresh token.
    if (!r.response) failure = core::HttpError::from_failure(*r.failure);
    else if (!r.response->ok()) failure = core::HttpError::from_status(*r.response);
    if (failure) {
      log_error(log, "Failed to refresh access token: " + failure->text());
      if (failure->response() && failure->response()->status == 400)
        log_error(log, "Refresh token may be invalid or expired. Please re-authenticate.");
      co_return false;
    }
    py::Obj answer = core::json_body(*r.response);
    py::Obj token = answer.is_dict() ? answer.get("access_token") : py::Obj();
    if (!is_token(token)) {
      unexpected = "No access token received from Google";
    } else {
      install_access_token(token);
      installed = true;
      // The token file is brought up to date only when it exists. A file
      // that cannot be read as a JSON object is logged as an unexpected
      // error but does not undo the refresh: the new token is in use.
      std::optional<std::string> file_error;
      try {
        if (path_exists(token_file)) {
          // Reading the file back and changing two members keeps the rest, such as refresh_token
          // and the client settings. The expiry is computed again from the current time.
          py::Obj data = read_token_file(token_file);
          data.set("access_token", access_token);
          data.set("expires_at", py::real(py::unix_time() + expires_in_of(answer)));
          save_tokens_to_file(data);  // logs its own failure
        }
      } catch (const py::Error& e) {
        if (!e.is_ordinary()) throw;
        file_error = e.text();
      }
      if (file_error) log_error(log, "Unexpected error during token refresh: " + *file_error);
      py::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", access_token.str_utf8());
      py::log(log, "info", "Access token refreshed successfully");
      co_return true;
    }
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    unexpected = e.text();
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  log_error(log, "Unexpected error during token refresh: " + unexpected.value_or("unknown error"));
  // Reached only when the answer held no usable token or something was thrown; the normal outcomes
  // have returned above.
  co_return installed;
}

// Builds the report from members and the token file without a network call. It shows whether
// tokens are present but not their values.
core::Task<py::Obj> GoogleDrive::check_auth_status() {
  std::vector<std::string> lines;
  lines.push_back("🔐 Google Drive Authentication Status");
  lines.push_back("");
  lines.push_back(std::string("• Access token: ") + (is_token(access_token) ? "present" : "missing"));
  lines.push_back(std::string("• Refresh token: ") + (is_token(refresh_token) ? "present" : "missing"));
  lines.push_back(std::string("• Client ID: ") + (missing(client_id) ? "not configured" : "configured"));
  lines.push_back(std::string("• Client secret: ") + (missing(client_secret) ? "not configured" : "configured"));
  // What the token file says; an unreadable file or an odd expiry only
  // leaves its line out.
  bool exists = false;
  std::optional<std::string> expiry_line;
  try {
    // Set before the file is read, so a file that exists but cannot be parsed is still reported as
    // found, with only the expiry line left out.
    exists = path_exists(token_file);
    py::Obj at = exists ? read_token_file(token_file).get("expires_at") : py::Obj();
    if (at && !at.is_bool() && (PyLong_CheckExact(at.get()) || PyFloat_CheckExact(at.get()))) {
      py::Obj datetime = py::import("datetime");
      // Asking for UTC makes the text carry its offset, so it does not depend on the server's time
      // zone. A number outside datetime's range raises here and is handled like an unreadable
      // file.
      py::Obj when = datetime.attr("datetime")
                         .attr("fromtimestamp")
                         .call({at, datetime.attr("timezone").attr("utc")})
                         .call_method("isoformat");
      // The comparison is left to Python, which compares a float with an int of any size exactly.
      // Equality counts as expired: 1000.0 against 1000 is true.
      bool expired = py::real(py::unix_time()).call_method("__ge__", {at}).truthy();
      expiry_line = "• Access token expires: " + when.str_utf8() +
                    (expired ? " (expired; it is renewed on the next request)" : "");
    }
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
  }
  lines.push_back("• Token file: " + token_file.to_str() + (exists ? " (found)" : " (not found)"));
  if (expiry_line) lines.push_back(*expiry_line);
  // auth_state is exposed to Python as a field and may have been replaced there, so its type and
  // the member are checked before use.
  bool pending = auth_state && auth_state.is_dict() && auth_state.get("pending") && auth_state.get("pending").truthy();
  if (pending) {
    lines.push_back("• Authorization pending: call gdrive_authenticate with the authorization code");
    py::Obj redirect = auth_state.get("expected_redirect_uri");
    if (redirect && !redirect.is_none()) lines.push_back("• Redirect URI: " + redirect.to_str());
  } else {
    lines.push_back("• Authorization pending: no");
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  co_return text_content(text);
}

// ------------------------------------------------------------ auth tools

core::Task<py::Obj> GoogleDrive::authenticate(py::Obj args) {
  // An absent, null or empty code is falsy below, so each of them starts the flow anew.
  py::Obj code = or_none(args.get("authorization_code"));
  // The default is used only when the key is absent; an explicit null is passed on as it is. The
  // token endpoint requires the same redirect URI that produced the code, so a caller who changes
  // it must give it in both calls.
  py::Obj redirect_uri = args.contains("redirect_uri") ? args.get("redirect_uri") : py::str(kDefaultRedirectUri);

  if (missing(client_id) || missing(client_secret)) {
    co_return text_content(join_lines({py::str("❌ OAuth credentials not configured!"), py::str(""),
                                       py::str("Please set environment variables:"),
                                       py::str("export GOOGLE_CLIENT_ID='your-client-id'"),
                                       py::str("export GOOGLE_CLIENT_SECRET='your-client-secret'"), py::str(""),
                                       py::str("Or provide them when initializing the connector.")}));
  }

  if (!code.truthy()) {
    py::Obj url = get_authorization_url(redirect_uri);
    // 16 random bytes become 22 URL-safe characters, so the value can follow "&state=" without
    // encoding. The address already has its "?" and parameters from get_authorization_url. A new
    // start overwrites the previous state.
    py::Obj state = py::import("secrets").attr("token_urlsafe").call({py::integer(16)});
    auth_state.set("state_token", state);
    url = py::concat(url.str_utf8() + "&state=", state);
    auth_state.set("pending", py::boolean(true));
    auth_state.set("auth_url", url);
    auth_state.set("expected_redirect_uri", redirect_uri);
    co_return text_content(join_lines(
        {py::str("🔐 Google Drive Authentication Required"), py::str(""), py::str("1. Visit this URL to authorize:"),
         url, py::str(""), py::str("2. Grant permissions to your Google Account"),
         py::str("3. You'll be redirected and get an authorization code"),
         py::str("4. Call this tool again with: {\"authorization_code\": \"YOUR_CODE_HERE\"}"), py::str(""),
         py::str("Note: Make sure GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET are set.")}));
  }

  // Cleared before the exchange, so a failed attempt also leaves nothing pending and the user
  // starts again with a call without arguments.
  auth_state.set("pending", py::boolean(false));
  py::Obj result = co_await get_initial_tokens(code, redirect_uri);
  // Checks the type first because the result may be None, then the token, which an error dict
  // lacks. The exact cause has been logged by get_initial_tokens; the reply below lists only
  // possible ones.
  bool ok = result.is_dict() && is_token(result.get("access_token"));
  if (!ok) {
    co_return text_content(join_lines(
        {py::str("❌ Authentication failed!"), py::str(""), py::str("Possible reasons:"),
         py::str("• Invalid or expired authorization code"), py::str("• Redirect URI mismatch"),
         py::str("• Code was already used"), py::str(""),
         py::str("Call this tool again without arguments to restart the authentication process.")}));
  }
  // last_save_error_ was set or cleared by the exchange just awaited. The reply shows dots in
  // place of the tokens, so they do not end up in a conversation.
  py::Obj saved_line = last_save_error_
                           ? py::concat("• Tokens were NOT saved to ", token_file, " (" + *last_save_error_ + ")")
                           : py::concat("• Tokens saved to ", token_file);
  co_return text_content(join_lines({py::str("✅ Authentication successful!"), py::str("• Access Token: ..."),
                                     py::str("• Refresh Token: ..."), saved_line,
                                     py::str("• You can now use Google Drive tools!")}));
}

core::Task<py::Obj> GoogleDrive::auth_status(py::Obj) { co_return co_await check_auth_status(); }

// ------------------------------------------------------------ request function

core::Task<py::Obj> GoogleDrive::gdrive_request(std::string endpoint, std::string method, py::Obj params,
                                                py::Obj json_data, bool stream, bool retry) {
  // None and an absent argument are folded into an empty handle, so later tests need to check for
  // only one form.
  if (params && params.is_none()) params = py::Obj();
  if (json_data && json_data.is_none()) json_data = py::Obj();

  http::Request req;
  // The slash is added here, so endpoints are given without a leading one: "files" becomes
  // ".../drive/v3/files".
  req.url = http::escape_url(module_str("GOOGLE_DRIVE_API_BASE") + "/" + endpoint);
  req.query = core::query_pairs(params);
  req.connect_timeout = request_timeout();
  req.io_timeout = request_timeout();
  // The upper-case copy is used only for the comparison below; the method is sent as the caller
  // spelled it, so "post" also gets its JSON header.
  const std::string form = upper(method);
  req.method = method;
  req.headers = core::header_pairs(headers);
  // GET and DELETE carry no body, so json_data is ignored for them. For other methods Content-Type
  // is set even without a body, and it is changed in this request's own list, leaving the headers
  // member untouched.
  if (form != "GET" && form != "DELETE") {
    bool replaced = false;
    for (auto& [name, value] : req.headers)
      if (name == "Content-Type") {
        value = "application/json";
        replaced = true;
      }
    if (!replaced) req.headers.emplace_back("Content-Type", "application/json");
    if (json_data) req.body = py::json_dumps(json_data);
  }

  http::Result r = core::perform_http(req);
  // A successful refresh puts the new bearer value into headers, and the repeated call builds its
  // request from there. Passing false for retry limits this to one repeat, so a second 401 is
  // reported as an error. If the refresh fails, the first 401 continues below.
  if (r.response && r.response->status == 401 && retry) {
    py::log(logger(), "warning", "Access token may have expired, attempting refresh...");
    if (co_await refresh_access_token())
      co_return co_await gdrive_request(endpoint, method, params, json_data, stream, false);
  }

  std::optional<core::HttpError> failure;
  // The response is moved into the error, so from here on it must be read through
  // failure->response() and not through r.
  if (!r.response) failure = core::HttpError::from_failure(*r.failure);
  else if (!r.response->ok()) failure = core::HttpError::from_status(std::move(*r.response));

  if (!failure) {
    // Streaming affects success only: the caller gets the response object undecoded, while a
    // failure still comes back as the dict built below.
    if (stream) co_return core::response_object(*r.response);
    std::optional<py::Obj> decoded;
    try {
      decoded = core::json_body(*r.response);
    } catch (const py::Error& e) {
      // A body that is not JSON (an empty 204 included) is a plain success.
      if (!e.matches(PyExc_ValueError)) throw;
    }
    if (decoded) co_return *decoded;
    co_return py::dict({{"ok", py::boolean(true)}, {"status", py::str("success")}});
  }

  py::log(logger(), "error", "Google Drive API error: " + failure->text());
  // Failures are returned, not raised, so callers must look at "ok". A request that got no
  // response has no "details"; otherwise these are the decoded JSON, or the plain text when
  // decoding fails.
  py::Obj info = py::dict({{"ok", py::boolean(false)}, {"error", failure->text_obj()}});
  if (const http::Response* resp = failure->response()) {
    py::Obj details;
    try {
      details = core::json_body(*resp);
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
    }
    info.set("details", details ? details : core::text_body(*resp));
  }
  co_return info;
}

// ------------------------------------------------------------ Python wrappers

// The Python-facing methods check and bind their arguments at once and
// return the operation's Task; they are not coroutines themselves, because
// their parameters are references that do not outlive the call.
namespace {
// Python needs an object where refresh_access_token yields a C++ bool. The task is taken by value,
// so this coroutine owns it until it has been awaited.
core::Task<py::Obj> as_bool_obj(core::Task<bool> task) { co_return py::boolean(co_await task); }
}  // namespace

core::Task<py::Obj> GoogleDrive::py_gdrive_request(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"endpoint", "method", "params", "json_data", "stream", "retry"},
                           "gdrive_request", 1);
  py::check_arg(a[0], "endpoint", &PyUnicode_Type);
  if (a[1]) py::check_arg(a[1], "method", &PyUnicode_Type);
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "params", &PyDict_Type);
  if (a[3] && !a[3].is_none()) py::check_arg(a[3], "json_data", &PyDict_Type);
  // Unpassed slots are empty handles and take the defaults: method GET, stream False, retry True.
  // Any Python value is accepted for the two flags and judged by its truth, so 0 turns the retry
  // off.
  bool stream = a[4] ? a[4].truthy() : false;
  bool retry = a[5] ? a[5].truthy() : true;
  return gdrive_request(a[0].str_utf8(), a[1] ? a[1].str_utf8() : std::string("GET"), a[2], a[3], stream, retry);
}

core::Task<py::Obj> GoogleDrive::py_refresh_access_token(const py::Obj& args, const py::Obj& kwargs) {
  // Binds against an empty name list purely as a check on the call; there is no result to keep.
  core::bind_args(args, kwargs, {}, "refresh_access_token");
  return as_bool_obj(refresh_access_token());
}

core::Task<py::Obj> GoogleDrive::py_get_initial_tokens(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"authorization_code", "redirect_uri"}, "get_initial_tokens", 1);
  // The default redirect URI is the one that authenticate and get_authorization_url use, so a code
  // obtained with the defaults can be exchanged with them.
  return get_initial_tokens(a[0], a[1] ? a[1] : py::str(kDefaultRedirectUri));
}

py::Obj GoogleDrive::py_get_authorization_url(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"redirect_uri"}, "get_authorization_url");
  return get_authorization_url(a[0] ? a[0] : py::str(kDefaultRedirectUri));
}

core::Task<py::Obj> GoogleDrive::py_check_auth_status(const py::Obj& args, const py::Obj& kwargs) {
  core::bind_args(args, kwargs, {}, "check_auth_status");
  return check_auth_status();
}

py::Obj GoogleDrive::py_load_tokens_from_file(const py::Obj& args, const py::Obj& kwargs) {
  core::bind_args(args, kwargs, {}, "_load_tokens_from_file");
  load_tokens_from_file();
  return py::none();
}

py::Obj GoogleDrive::py_save_tokens_to_file(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"tokens"}, "_save_tokens_to_file", 1);
  py::check_arg(a[0], "tokens", &PyDict_Type);
  // Python gets None whether or not the save worked: no reason string is passed, so the failure
  // appears only in the log.
  save_tokens_to_file(a[0]);
  return py::none();
}

py::Obj GoogleDrive::py_print_auth_instructions(const py::Obj& args, const py::Obj& kwargs) {
  core::bind_args(args, kwargs, {}, "_print_auth_instructions");
  print_auth_instructions();
  return py::none();
}

// ---------------------------------------------------------------- module

namespace {

// Gives the module the attributes that module_str and module_seconds look up. The names are plain
// strings repeated in the methods, so renaming one here means changing each lookup too.
void init_module(const py::Obj& module) {
  module.set_attr("GOOGLE_DRIVE_API_BASE", py::str(kDriveApiBase));
  module.set_attr("GOOGLE_UPLOAD_API_BASE", py::str(kUploadApiBase));
  module.set_attr("GOOGLE_OAUTH_AUTH_URL", py::str(kOAuthAuthUrl));
  module.set_attr("GOOGLE_OAUTH_TOKEN_URL", py::str(kOAuthTokenUrl));
  module.set_attr("GOOGLE_AUTH_HELP_URL", py::str(kAuthHelpUrl));
  module.set_attr("GOOGLE_HTTP_TIMEOUT", py::real(kDefaultTimeout));
  module.set_attr("GOOGLE_REQUEST_TIMEOUT", py::real(kRequestTimeout));
}

// Describes the Python class. A method that returns a Task goes in through async_method and one
// that returns an object through sync_method. The fields expose the members themselves, including
// the secrets and tokens, under the names Python code uses.
const core::ClassDef kDef = {
    .module_name = "files_bridge",
    .class_name = "GoogleDriveConnector",
    .doc = "MCP server with tools over Google Drive.",
    .signature = "(access_token=None, refresh_token=None, client_id=None, client_secret=None, token_file=None)",
    .create = core::construct<GoogleDrive>,
    .tools = kTools,
    .methods =
        {
            core::async_method<&GoogleDrive::py_gdrive_request>("gdrive_request"),
            core::async_method<&GoogleDrive::py_refresh_access_token>("refresh_access_token"),
            core::async_method<&GoogleDrive::py_get_initial_tokens>("get_initial_tokens"),
            core::sync_method<&GoogleDrive::py_get_authorization_url>("get_authorization_url"),
            core::async_method<&GoogleDrive::py_check_auth_status>("check_auth_status"),
            core::sync_method<&GoogleDrive::py_load_tokens_from_file>("_load_tokens_from_file"),
            core::sync_method<&GoogleDrive::py_save_tokens_to_file>("_save_tokens_to_file"),
            core::sync_method<&GoogleDrive::py_print_auth_instructions>("_print_auth_instructions"),
        },
    .fields =
        {
            core::field<&GoogleDrive::client_id>("client_id"),
            core::field<&GoogleDrive::client_secret>("client_secret"),
            core::field<&GoogleDrive::token_file>("token_file"),
            core::field<&GoogleDrive::access_token>("access_token"),
            core::field<&GoogleDrive::refresh_token>("refresh_token"),
            core::field<&GoogleDrive::headers>("headers"),
            core::field<&GoogleDrive::auth_state>("auth_state"),
        },
    .init_module = init_module,
};

}  // namespace

}  // namespace files_bridge

// Stands at global scope, so kDef needs its namespace in front. Its unnamed namespace does not get
// in the way, because the name is used within the same source file.
HALVARINE_MODULE(files_bridge, files_bridge::kDef)
