// Writes the sample configuration as a configuration file (argv[1]) and, for comparison,
// in protobuf text form (argv[2]).
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "sample_config.h"

// Exits with 2 for a wrong argument count and 1 when encoding or writing fails. Both encodings are
// finished before a file is opened, so an encoding failure leaves existing files untouched.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONFIG_FILE TEXT_FILE\n", argv[0]);
    return 2;
  }
  const luapi::LumraConfig config = luapi::testing::make_sample_config();
  std::string bytes;
  std::string text;
  if (!config.SerializeToString(&bytes) || !google::protobuf::TextFormat::PrintToString(config, &text)) {
    std::fprintf(stderr, "cannot encode the sample configuration\n");
    return 1;
  }
  for (const auto& [path, content] : {std::pair{argv[1], &bytes}, std::pair{argv[2], &text}}) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *content;
    // Closing flushes the buffer, so the check below also catches late write errors.
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path);
      return 1;
    }
  }
  return 0;
}
