// A small HTTP server on loopback whose answers a test writes: it records every request and
// answers each with what the test's handler returns.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wayfern::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  HttpAnswer(int status = 200, std::string body = "{}", std::string date = "")  // NOLINT
      : status(status), body(std::move(body)), date(std::move(date)) {}
  int status;
  std::string body;
  std::string date;  // the "Date" header; none when empty
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest& request)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const;

 private:
  void Serve();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace wayfern::testing
