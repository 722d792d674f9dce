// Build-time tool: packs the page build and the vision kit files into a C++
// source holding each file as a brotli stream, with the SHA-256 hash lists
// that the served policy admits scripts by.
//
//   kavelt_asset_packer --out table.cpp --dir <page build>
//                       [--file /table/path=<source file>]...

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // table path, begins with "/"
  fs::path source;
  std::string plain;
  std::string brotli;
};

[[noreturn]] void die(const std::string& text) {
  std::cerr << "kavelt_asset_packer: " << text << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Large binaries get a lower quality: quality 11 on the 14 MB vision kit
// binary costs most of a minute per build for a 15 % smaller stream.
std::string compress(const std::string& plain) {
  const int quality = plain.size() <= (1u << 20) ? BROTLI_MAX_QUALITY : 9;
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'" of the text after every CR LF became LF.
std::string csp_hash(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(lf.data(), lf.size(), digest, &digest_size, EVP_sha256(), nullptr)) die("SHA-256 failed");
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_src_attribute(std::string_view tag) {
  for (std::size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 3)) {
    const bool starts = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
    std::size_t after = at + 3;
    while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
    if (starts && after < tag.size() && tag[after] == '=') return true;
  }
  return false;
}

// Hashes of the inline <script> elements of an HTML document.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  const std::string low = lower(html);
  std::vector<std::string> hashes;
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (!has_src_attribute(std::string_view(low).substr(at + 7, tag_end - at - 7))) {
      hashes.push_back(csp_hash(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    }
    at = close;
  }
  return hashes;
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// A C++ string literal, split into lines. Octal escapes are always three
// digits long, so a following digit can never extend them.
void write_literal(std::ostream& out, std::string_view bytes) {
  static const char* kOctal = "01234567";
  std::string line = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      line += static_cast<char>(c);
    } else {
      line += '\\';
      line += kOctal[(c >> 6) & 7];
      line += kOctal[(c >> 3) & 7];
      line += kOctal[c & 7];
    }
    if (line.size() >= 120) {
      out << line << "\"\n";
      line = "\"";
    }
  }
  out << line << "\"";
}

std::string literal(std::string_view s) {
  std::ostringstream out;
  write_literal(out, s);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out_path;
  std::map<std::string, Entry> entries;
  auto add = [&](std::string path, fs::path source) {
    if (entries.contains(path)) die("two files for " + path);
    entries[path] = Entry{path, std::move(source), {}, {}};
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--out") {
      out_path = value;
    } else if (flag == "--dir") {
      if (!fs::is_directory(value)) die("not a directory: " + value);
      for (const auto& item : fs::recursive_directory_iterator(value)) {
        if (item.is_regular_file()) {
          add("/" + fs::relative(item.path(), value).generic_string(), item.path());
        }
      }
    } else if (flag == "--file") {
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || value.front() != '/') die("--file wants /table/path=source");
      add(value.substr(0, eq), value.substr(eq + 1));
    } else {
      die("unknown option " + flag);
    }
  }
  if (argc % 2 == 0 || out_path.empty()) die("usage: --out table.cpp --dir dir [--file /path=source]...");
  // Every unknown path falls back to the index page, so serving needs it.
  if (!entries.contains("/index.html")) die("the page build has no /index.html");

  std::vector<std::future<void>> jobs;
  for (auto& item : entries) {
    auto* entry = &item.second;
    entry->plain = read_file(entry->source);
    jobs.push_back(std::async(std::launch::async, [entry] { entry->brotli = compress(entry->plain); }));
  }
  for (auto& job : jobs) job.get();

  std::ostringstream out;
  out << "// Generated by kavelt_asset_packer; do not edit.\n"
      << "#include \"asset_table.h\"\n\n"
      << "namespace kavelt::config::packed {\nnamespace {\n\n";
  int index = 0;
  for (const auto& [path, entry] : entries) {
    out << "// " << path << ": " << entry.plain.size() << " bytes, " << entry.brotli.size() << " stored\n"
        << "constexpr char kData" << index++ << "[] =\n";
    write_literal(out, entry.brotli);
    out << ";\n\n";
  }

  out << "constexpr PackedFile kFiles[] = {\n";
  index = 0;
  for (const auto& [path, entry] : entries) {
    out << "    {" << literal(path) << ", {kData" << index << ", " << entry.brotli.size() << "}, "
        << entry.plain.size() << "},\n";
    ++index;
  }
  out << "};\n\n";

  std::vector<std::string> script_hashes;
  for (const auto& [path, entry] : entries) {
    if (is_script(path)) script_hashes.push_back(csp_hash(entry.plain));
  }
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : script_hashes) out << "    " << literal(hash) << ",\n";
  if (script_hashes.empty()) out << "    {},\n";
  out << "};\n\n";

  std::vector<std::string> pages;
  index = 0;
  for (const auto& [path, entry] : entries) {
    if (!path.ends_with(".html")) continue;
    const auto hashes = inline_script_hashes(entry.plain);
    out << "constexpr std::string_view kPage" << index << "[] = {";
    for (const auto& hash : hashes) out << literal(hash) << ", ";
    out << "{}};\n";
    pages.push_back("    {" + literal(path) + ", std::span(kPage" + std::to_string(index) + ", " +
                    std::to_string(hashes.size()) + ")},\n");
    ++index;
  }
  out << "constexpr PageHashes kPages[] = {\n";
  for (const auto& page : pages) out << page;
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const PackedFile> files() { return kFiles; }\n"
      << "std::span<const std::string_view> script_hashes() { return std::span(kScriptHashes, "
      << script_hashes.size() << "); }\n"
      << "std::span<const PageHashes> page_hashes() { return kPages; }\n\n"
      << "}  // namespace kavelt::config::packed\n";

  // Written only when changed, so that an unchanged page build does not
  // recompile the table.
  const std::string text = out.str();
  if (fs::exists(out_path) && read_file(out_path) == text) return 0;
  const fs::path temp = out_path.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) die("cannot write " + temp.string());
  }
  fs::rename(temp, out_path);
  return 0;
}
