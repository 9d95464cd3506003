// The credential helper of the tests: keeps each entry in a file below KELTO_TEST_HELPER_DIR (a
// directory per service, a file per entry, both named in hex), and answers as the protocol says. With
// KELTO_TEST_HELPER_MODE it misbehaves instead: "hang" never answers, "fail" writes to standard error
// and exits 3, "garbage" answers what no protocol knows, "loud" writes to standard error and then
// answers properly, "linger" answers properly and leaves a process behind that holds its standard
// output open for 20 s. Every call is appended to KELTO_TEST_HELPER_DIR/calls as "operation\n".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "json/document.h"
#include "json/writer.h"

namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string member(const kelto::json::Value& v, const std::string& name) {
  for (const auto& m : v.members()) {
    if (m.name == name) return m.value.text();
  }
  return {};
}

int answer(const std::string& text) {
  std::cout << text << "\n" << std::flush;
  const char* mode = std::getenv("KELTO_TEST_HELPER_MODE");
  if (mode != nullptr && std::string(mode) == "linger" && ::fork() == 0) {
    ::close(2);  // kelto's own standard error: only the answer's pipe is held
    ::sleep(20);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirVar = std::getenv("KELTO_TEST_HELPER_DIR");
  const std::string mode = std::getenv("KELTO_TEST_HELPER_MODE") ? std::getenv("KELTO_TEST_HELPER_MODE") : "";
  if (argc != 2 || dirVar == nullptr) return 2;
  const fs::path dir(dirVar);
  const std::string op = argv[1];
  std::ofstream(dir / "calls", std::ios::app) << op << "\n";
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "fail") {
    std::cerr << "test helper: the vault is sealed\n";
    return 3;
  }
  if (mode == "garbage") {
    std::cout << "value=hunter2 and some words\n";
    return 0;
  }
  if (mode == "loud") std::cerr << "test helper: " << op << "\n";

  auto doc = kelto::json::parse(input);
  if (!doc || !doc->isObject()) return 4;
  const fs::path service = dir / hex(member(*doc, "service"));
  const fs::path entry = service / hex(member(*doc, "name"));
  if (op == "get") {
    std::ifstream in(entry, std::ios::binary);
    if (!in) return answer(R"({"notFound":true})");
    std::stringstream text;
    text << in.rdbuf();
    kelto::json::Value v = kelto::json::Value::object();
    v.add("value", kelto::json::Value::string(text.str()));
    return answer(kelto::json::write(v));
  }
  if (op == "store") {
    fs::create_directories(service);
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << member(*doc, "value");
    return answer("{}");
  }
  if (op == "erase") {
    return answer(fs::remove(entry) ? "{}" : R"({"notFound":true})");
  }
  if (op == "erase-all") {
    fs::remove_all(service);
    return answer("{}");
  }
  return 5;
}
