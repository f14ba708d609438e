// Built-in genome first, chrom.sizes file otherwise.
#include "genomes/chrom_sizes.hpp"

#include <string>
#include <utility>

#include "common/read_file.hpp"
#include "genomes/parse.hpp"
#include "genomes/text.hpp"

namespace morva::genomes {
namespace {

// The names come from known_genomes, so the message follows the table as it stands.
Failure unreadable(std::string_view genome, std::string_view error) {
  std::string message = "'";
  message += genome;
  message += "' is not a genome known by name (";
  bool first = true;
  for (const std::string& name : known_genomes()) {
    if (!first) message += ", ";
    message += name;
    first = false;
  }
  message += ") and could not be read as a chrom.sizes file: ";
  message += error;
  return Failure::invalid_input(std::move(message));
}

}  // namespace

Result<ChromList> chrom_sizes(std::string_view genome) {
  // A flag that nothing sets, so the read runs to its end.
  const std::atomic<bool> never{false};
  return chrom_sizes(genome, never);
}

Result<ChromList> chrom_sizes(std::string_view genome, const std::atomic<bool>& stop) {
  // A built-in name is tried first, so a file whose path equals a built-in name is never read.
  if (std::optional<ChromList> stored = builtin(genome)) return std::move(*stored);

  Result<std::string> text = read_whole_file(genome, stop);
  if (!text) return unreadable(genome, text.failure().message);
  // Read and encoding failures get the genome list; parse failures keep parse_chrom_sizes' own
  // messages.
  if (!is_valid_utf8(text.value())) return unreadable(genome, "stream did not contain valid UTF-8");
  return parse_chrom_sizes(text.value(), genome);
}

}  // namespace morva::genomes
