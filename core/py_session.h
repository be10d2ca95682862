// The Python face of an http::Session (http.h): an object with `headers`, a
// dict of the headers that every request made through it carries, and
// close(), which closes the session's open connections. Connectors keep the
// object as an attribute and send through session_handle(); the transfer
// itself is the caller's (perform it with the GIL released, see executor.h).
//
//   session = core::new_session(py::dict({{"User-Agent", py::str("Me/1.0")}}));
//   http::Headers hs = core::header_pairs(core::session_headers(session));
//   std::shared_ptr<http::Session> s = core::session_handle(session);
#pragma once

#include <memory>

#include "http.h"
#include "py.h"

namespace core {

// A new session object. Its headers start as the client's defaults,
// {"User-Agent": http::kDefaultUserAgent, "Accept-Encoding": "gzip, deflate",
// "Accept": "*/*", "Connection": "keep-alive"}, updated with `headers` (a
// dict; a null Obj or None adds nothing): a name already there keeps its
// place and takes the new value.
py::Obj new_session(const py::Obj& headers = {});

// The session behind a session object; TypeError for any other object.
std::shared_ptr<http::Session> session_handle(const py::Obj& session);

// The session object's `headers` dict itself (changes to it reach later requests).
py::Obj session_headers(const py::Obj& session);

// session.close(): closes the open connections, with the GIL released while
// a transfer of another thread finishes. The session stays usable.
void close_session(const py::Obj& session);

}  // namespace core
