// Fuzz target for the SCPI input path of kv6420-scpi: bytes cut into
// messages by the framer (in pieces, as a socket delivers them), parsed into
// units, resolved against the instrument's command table, and every
// parameter converted as the commands convert them.
//
// libFuzzer build (clang):  cmake -DKV6420_FUZZ=ON ... && build/server/scpi_fuzz fuzz/corpus/scpi
// Without KV6420_LIBFUZZER the same file is a replay program: it runs every
// file named (or found in a folder named) on the command line once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "server/scpi_commands.h"
#include "server/scpi_parser.h"

using namespace kv6420;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limits (small ones reach the refusals) and the
  // size of the pieces the stream arrives in.
  const uint8_t control = data[0];
  scpi::Limits limits;
  if (control & 1) limits = scpi::Limits{64, 96, 160, 5, 128};
  const size_t piece = 1 + (control >> 1);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  scpi::Framer framer(limits);
  std::deque<scpi::Message> messages;
  for (size_t at = 0; at < input.size(); at += piece) framer.Feed(input.substr(at, piece), messages);

  for (const scpi::Message& m : messages) {
    if (m.error) {
      (void)scpi::ErrorEntry(m.error);
      continue;
    }
    const scpi::Parsed parsed = scpi::Parse(m.text(), limits);
    std::vector<scpi::Node> path;
    for (const scpi::Unit& u : parsed.units) {
      const scpi::CommandTree::Match match = server::Commands().Find(u, path);
      if (match.error) {
        (void)scpi::ErrorEntry(match.error);
        break;
      }
      path = match.next_path;
      for (const scpi::Param& p : u.params) {
        (void)scpi::NumberValue(p);
        (void)scpi::IntegerIn(p, -5, 16777215, "value");
        (void)scpi::Boolean(p);
        (void)scpi::IsWord(p, "EXTernal");
        if (p.kind == scpi::ParamKind::kString) (void)scpi::StringValue(p);
        if (p.kind == scpi::ParamKind::kBlock) (void)scpi::Block(p.text);
      }
    }
    if (parsed.error) (void)scpi::ErrorEntry(parsed.error);
  }
  return 0;
}

#ifndef KV6420_LIBFUZZER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return files.empty() ? 1 : 0;
}
#endif
