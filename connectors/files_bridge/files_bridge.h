// Google Drive connector (module files_bridge, class GoogleDriveConnector).
//
// files_bridge.cpp: module set-up, constructor, token file, OAuth (consent
//   address, code exchange, refresh), the authentication tools, the request
//   function gdrive_request, the descriptors and the tool table.
// file_tools.cpp: the Drive file tools (list, search, upload, download, delete).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "http.h"
#include "module.h"
#include "py_http.h"
#include "tool_args.h"

namespace files_bridge {

// Time-outs per phase (connect, and the longest stall while sending or
// receiving). Token requests and the upload use the client default; the
// request function and the download pass 60 seconds.
inline constexpr double kDefaultTimeout = 5.0;
inline constexpr double kRequestTimeout = 60.0;

inline constexpr const char* kDefaultRedirectUri = "urn:ietf:wg:oauth:2.0:oob";

class GoogleDrive : public core::Connector {
 public:
  GoogleDrive(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

  const core::Identity& identity() const override;
  std::span<const core::ToolEntry> tool_table() const override;

  // ---- state (exposed to Python as attributes of the same names) ----
  py::Obj client_id;      // str or None
  py::Obj client_secret;  // str or None
  py::Obj token_file;     // str
  py::Obj access_token;   // str, never empty after construction
  py::Obj refresh_token;  // str or None
  py::Obj headers;        // dict: {"Authorization": "Bearer <access_token>"}, updated in place
  py::Obj auth_state;     // dict: pending, auth_url, expected_redirect_uri, state_token

  // ---- request function ----
  // GET/DELETE send no body; other methods send json_data as a JSON body with
  // Content-Type application/json. A 401 with `retry` refreshes the token once
  // and repeats the call. HTTP failures come back as
  // {"ok": False, "error": text[, "details": body]}; a 2xx body that is not
  // JSON as {"ok": True, "status": "success"}; with `stream`, the reply as
  // core::response_object. `params`/`json_data` may be null Obj or None.
  core::Task<py::Obj> gdrive_request(std::string endpoint, std::string method = "GET", py::Obj params = {},
                                     py::Obj json_data = {}, bool stream = false, bool retry = true);
  // Python: gdrive_request(endpoint, method="GET", params=None, json_data=None, stream=False, retry=True)
  core::Task<py::Obj> py_gdrive_request(const py::Obj& args, const py::Obj& kwargs);

  // ---- OAuth ----
  // True when a new access token is in `access_token` and in headers["Authorization"].
  // Never throws an ordinary failure.
  core::Task<bool> refresh_access_token();
  core::Task<py::Obj> py_refresh_access_token(const py::Obj& args, const py::Obj& kwargs);
  // Token answer (dict), {"error": text}, or None when the client credentials are missing.
  core::Task<py::Obj> get_initial_tokens(py::Obj authorization_code, py::Obj redirect_uri);
  core::Task<py::Obj> py_get_initial_tokens(const py::Obj& args, const py::Obj& kwargs);
  py::Obj get_authorization_url(const py::Obj& redirect_uri);
  py::Obj py_get_authorization_url(const py::Obj& args, const py::Obj& kwargs);
  core::Task<py::Obj> check_auth_status();
  core::Task<py::Obj> py_check_auth_status(const py::Obj& args, const py::Obj& kwargs);

  // ---- token file ----
  void load_tokens_from_file();  // _load_tokens_from_file
  // Writes `tokens` (a dict) atomically with mode 0600. Returns true on
  // success; on failure logs "Failed to save tokens to file: ..." and puts the
  // reason in *why when given. Never throws an ordinary failure.
  bool save_tokens_to_file(const py::Obj& tokens, std::string* why = nullptr);
  py::Obj py_load_tokens_from_file(const py::Obj& args, const py::Obj& kwargs);
  py::Obj py_save_tokens_to_file(const py::Obj& args, const py::Obj& kwargs);
  void print_auth_instructions();  // _print_auth_instructions
  py::Obj py_print_auth_instructions(const py::Obj& args, const py::Obj& kwargs);

  // ---- tools (files_bridge.cpp) ----
  core::Task<py::Obj> authenticate(py::Obj args);  // gdrive_authenticate
  core::Task<py::Obj> auth_status(py::Obj args);   // gdrive_auth_status

  // ---- tools (file_tools.cpp) ----
  core::Task<py::Obj> list_files(py::Obj args);     // gdrive_list_files
  core::Task<py::Obj> search_files(py::Obj args);   // gdrive_search_files
  core::Task<py::Obj> upload_file(py::Obj args);    // gdrive_upload_file
  core::Task<py::Obj> download_file(py::Obj args);  // gdrive_download_file
  core::Task<py::Obj> delete_file(py::Obj args);    // gdrive_delete_file

  // "Bearer " + access_token, as sent in headers["Authorization"].
  py::Obj bearer() const;

  // Per-phase time-outs in seconds, read from the module at call time so a
  // test or host can shorten them: GOOGLE_HTTP_TIMEOUT (client default, 5;
  // token requests and upload) and GOOGLE_REQUEST_TIMEOUT (60; gdrive_request
  // and download).
  double default_timeout() const;
  double request_timeout() const;

 private:
  void install_access_token(const py::Obj& token);  // access_token + headers["Authorization"]
  // Why the last code exchange could not save its tokens (unset when it could).
  std::optional<std::string> last_save_error_;
};

// A path str in the file system's encoding (os.fsencode).
std::string encode_fs(const py::Obj& path);
// OSError(err, strerror(err)[, path]), whose text is the interpreter's own
// wording: "[Errno 13] Permission denied: '/tmp/x'".
py::Error os_error(int err, const py::Obj& path = {});

// The core's one-item content list and text form of a value.
using core::text_content;
using core::text_form;

}  // namespace files_bridge
