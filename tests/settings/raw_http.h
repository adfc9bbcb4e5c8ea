// HTTP requests written out by hand, so that every header can be what an attacker would send,
// and the table of hostile requests that the settings server must refuse.
#pragma once

#include <string>
#include <vector>

namespace wayfern::settings_test {

struct HttpReply {
  int status = 0;  // 0 when no answer arrived
  std::string head;
  std::string body;
};

// Sends the request text as it stands to 127.0.0.1:port and reads the answer to its end.
HttpReply RawHttp(int port, const std::string& request);

// A request with the usual members; extra lines are full header lines without the line end.
std::string Post(int port, const std::string& body, const std::string& token,
                 std::vector<std::string> extra = {});

struct HostileRequest {
  std::string name;
  std::string request;
  int status;
  std::string body;  // the plain-text answer
};

// Requests that must each be refused without any change to the settings: missing or wrong
// tokens, other Host names, other origins, the wrong method, bodies too large, malformed or of
// the wrong types, and the page without its token or under another path. The action requests
// would rename the computer or switch control on if they got through.
std::vector<HostileRequest> HostileRequests(int port, const std::string& token);

}  // namespace wayfern::settings_test
