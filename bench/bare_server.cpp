// The transport library answering bare: the floor the start-up benchmark
// measures the program against. Usage: qv_bare_http_server <port>.

#include <httplib.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  httplib::Server svr;
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  return svr.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
