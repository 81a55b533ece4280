// The management API over plain HTTP and the console's file server: an exact-path route table of thin
// handlers over the certificate service, a request log line per request on standard output.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "cfg/config.h"
#include "server/allowed_hosts.h"
#include "server/web_files.h"
#include "service/service.h"

namespace server {

class Listener;
struct Request;
struct Response;
struct RequestBody;

// True for a browser's request sent by another site's page: Sec-Fetch-Site "cross-site", or, unless it says
// "same-origin" or "none", an Origin whose host name matches neither Host nor X-Forwarded-Host (ports aside).
bool CrossSite(const Request& req);

// Host and port the API listens on: an empty ListenAddr or "0.0.0.0" gives "127.0.0.1" (the API has no
// authentication of its own), any other value is used verbatim; an empty Port gives "8766".
struct ListenAddress {
  std::string Host, Port;
};
ListenAddress ListenAddressOf(const cfg::Config& cfg);

class Server {
 public:
  // The console is served from web (the embedded web folder unless a test gives its own files).
  static std::unique_ptr<Server> New(const cfg::Config& cfg, service::Service& svc,
                                     std::span<const EmbeddedFile> web = WebFiles());
  ~Server();

  // Writes "[ssl] listening on host:port", binds and serves; returns only with the error that ended it
  // (the address could not be bound, or Shutdown was called).
  base::Status ListenAndServe();
  // Ends ListenAndServe from another thread after the running requests have been answered.
  void Shutdown();
  // Answers one request as the connection engine hands it over (the request fuzz target calls it directly).
  void Handle(const Request& req, Response& res, const RequestBody& body);

 private:
  struct Ctx;
  using Route = void (Server::*)(Ctx&);

  Server(const cfg::Config& cfg, service::Service& svc, std::span<const EmbeddedFile> web);
  void routes();
  bool quick(const Request& req) const;

  void ping(Ctx& c);
  void providers(Ctx& c);
  void cas(Ctx& c);
  void validateProvider(Ctx& c);
  void checkProvider(Ctx& c);
  void certificate(Ctx& c);
  void renew(Ctx& c);
  void summary(Ctx& c);
  void revoke(Ctx& c);
  void logs(Ctx& c);
  void notifyTarget(Ctx& c);
  void notifyTest(Ctx& c);
  void console(Ctx& c);

  const cfg::Config& cfg_;
  service::Service& svc_;
  AllowedHosts hosts_;
  std::unordered_map<std::string, Route> mux_;
  std::unordered_map<std::string, std::string_view> web_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace server
