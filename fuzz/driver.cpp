// One driver for every fuzz target. With file or folder arguments it replays them (the regression run of the
// test command, built with plain g++); without, it reads inputs from standard input, in afl++'s persistent
// loop when built by afl++'s compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>  // read(), used by afl++'s input macros

int FuzzOne(const uint8_t* data, size_t size);

namespace {

std::string readAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

int replay(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    std::cerr << "no inputs to replay\n";
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data = readAll(in);
    FuzzOne(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::cout << "replayed " << files.size() << " inputs\n";
  return 0;
}

}  // namespace

// Persistent mode needs afl++'s compiler runtime; the classic GCC mode has only its fork server.
#if defined(__AFL_FUZZ_TESTCASE_LEN) && !defined(FUZZ_NO_PERSISTENT)
#define FUZZ_PERSISTENT 1
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv) {
  if (argc > 1) return replay(argc, argv);
#ifdef FUZZ_PERSISTENT
  __AFL_INIT();
  unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) FuzzOne(buf, static_cast<size_t>(__AFL_FUZZ_TESTCASE_LEN));
#else
  std::string data = readAll(std::cin);
  FuzzOne(reinterpret_cast<const uint8_t*>(data.data()), data.size());
#endif
  return 0;
}
