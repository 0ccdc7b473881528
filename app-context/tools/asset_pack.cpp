#include "asset_pack.h"

#include <brotli/encode.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/text.h"

namespace fs = std::filesystem;

namespace varnimoth::asset_pack {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
// Fixed start of the hash-key sequence: the same folder gives the same bytes.
constexpr std::uint64_t kSeedStart = 0x6C616E73756F2D31ULL;
constexpr int kMaxKeyAttempts = 64;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool inside(const fs::path& root, const fs::path& target) {
  const fs::path rel = target.lexically_relative(root);
  // The folder itself counts as inside: a link back to it is a loop, found as such.
  return !rel.empty() && *rel.begin() != "..";
}

std::string display(const std::string& rel) { return vdesk::utf8_lossy(rel); }

struct Walker {
  fs::path root;  // canonical
  std::vector<SourceFile> files;
  std::vector<fs::path> open_dirs;  // canonical folders on the current path, for cycles
  std::vector<fs::path> read_dirs;

  std::expected<void, std::string> walk(const fs::path& dir, const std::string& rel_prefix) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec)
      return std::unexpected("cannot read folder " + display(rel_prefix.empty() ? "/" : rel_prefix) + ": " +
                             ec.message());
    read_dirs.push_back(dir);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });

    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().native();
      const std::string rel = rel_prefix + "/" + name;
      if (!vdesk::is_valid_utf8(name)) return std::unexpected("file name is not valid UTF-8: " + display(rel));
      if (name.starts_with(".")) continue;

      fs::path target = entry.path();
      const fs::file_status link = entry.symlink_status(ec);
      if (ec) return std::unexpected("cannot read " + display(rel) + ": " + ec.message());
      if (fs::is_symlink(link)) {
        target = fs::canonical(entry.path(), ec);
        if (ec) return std::unexpected("broken symbolic link: " + display(rel));
        if (!inside(root, target)) return std::unexpected("symbolic link leaves the web folder: " + display(rel));
      }
      const fs::file_status st = fs::status(target, ec);
      if (ec) return std::unexpected("cannot read " + display(rel) + ": " + ec.message());

      if (fs::is_directory(st)) {
        const fs::path canonical = fs::canonical(target, ec);
        if (ec) return std::unexpected("cannot read " + display(rel) + ": " + ec.message());
        if (std::find(open_dirs.begin(), open_dirs.end(), canonical) != open_dirs.end())
          return std::unexpected("symbolic link loop at " + display(rel));
        open_dirs.push_back(canonical);
        if (auto r = walk(target, rel); !r) return r;
        open_dirs.pop_back();
      } else if (fs::is_regular_file(st)) {
        if (name.ends_with(".map")) continue;  // source maps stay out of the program
        files.push_back({rel, target});
      }
    }
    return {};
  }
};

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return buf.str();
}

// Writes only when the content differs, so an unchanged table does not rebuild the program.
std::expected<void, std::string> write_if_changed(const fs::path& path, std::string_view bytes) {
  if (auto old = read_file(path); old && *old == bytes) return {};
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::unexpected("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected("cannot write " + path.string() + ": " + ec.message());
  return {};
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A path for the assembler's .incbin, quoted for the assembler.
std::string asm_quoted(const fs::path& path) {
  std::string out;
  for (const char c : fs::absolute(path).generic_string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A C++ string literal for a line of the generated source.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::expected<std::vector<SourceFile>, std::string> collect_web_files(const fs::path& root,
                                                                      std::vector<fs::path>* folders) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical)) return std::unexpected("web folder not found: " + root.string());
  Walker walker{canonical, {}, {canonical}, {}};
  if (auto r = walker.walk(canonical, ""); !r) return std::unexpected(r.error());
  if (folders) *folders = std::move(walker.read_dirs);
  std::sort(walker.files.begin(), walker.files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  const bool has_index =
      std::any_of(walker.files.begin(), walker.files.end(), [](const SourceFile& f) { return f.key == "/index.html"; });
  if (!has_index) return std::unexpected("no index.html in the web folder " + root.string());
  return walker.files;
}

std::expected<std::string, std::string> depfile_text(const fs::path& target, const std::vector<fs::path>& inputs) {
  // Space, "#" and "$" have escapes; a line feed or a backslash has no safe form here.
  const auto escaped = [](const fs::path& path) -> std::expected<std::string, std::string> {
    std::string out;
    for (const char c : fs::absolute(path).generic_string()) {
      if (c == '\n' || c == '\r' || c == '\\')
        return std::unexpected("path cannot be listed in the dependency file: " + display(path.string()));
      if (c == ' ' || c == '#') out += '\\';
      if (c == '$') out += '$';
      out += c;
    }
    return out;
  };
  auto head = escaped(target);
  if (!head) return head;
  std::string text = *head + ":";
  for (const auto& input : inputs) {
    auto dep = escaped(input);
    if (!dep) return dep;
    text += " \\\n  " + *dep;
  }
  return text + "\n";
}

Hash128 path_hash(std::uint64_t key, std::string_view path) {
  struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) throw std::runtime_error("the crypto library has no SipHash");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));

  unsigned char k[16] = {};  // first key word zero, second the table's key, little-endian
  for (int i = 0; i < 8; ++i) k[8 + i] = static_cast<unsigned char>(key >> (8 * i));
  std::size_t size = 16;
  unsigned int c_rounds = 1, d_rounds = 3;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  unsigned char out[16];
  std::size_t out_len = 0;
  if (!ctx || !EVP_MAC_init(ctx.get(), k, sizeof k, params) ||
      !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(path.data()), path.size()) ||
      !EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) || out_len != 16)
    throw std::runtime_error("SipHash failed");
  Hash128 h{0, 0};
  for (int i = 0; i < 8; ++i) {
    h.low |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    h.high |= static_cast<std::uint64_t>(out[8 + i]) << (8 * i);
  }
  return h;
}

std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  if (n == 0) return std::unexpected("no files to index");
  if (n > 0xFFFFFFFFu) return std::unexpected("too many files");
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;

  std::uint64_t seed_state = kSeedStart;
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    PerfectHash ph;
    ph.key = splitmix64(seed_state);
    std::vector<Hash128> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = path_hash(ph.key, keys[i]);
      buckets[(hashes[i].low >> 32) % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    ph.pairs.assign(bucket_count * 2, 0);
    ph.slots.assign(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<std::uint64_t> tried(n, 0);  // generation marks within one try
    std::uint64_t generation = 0;
    const auto slot_of = [&](const Hash128& h, std::uint32_t d1, std::uint32_t d2) {
      const std::uint32_t f1 = static_cast<std::uint32_t>(h.low), f2 = static_cast<std::uint32_t>(h.high);
      return static_cast<std::uint32_t>(static_cast<std::uint32_t>(d2 + f1 * d1 + f2) % n);
    };

    bool ok = true;
    for (const std::size_t b : order) {
      const auto& members = buckets[b];
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          ++generation;
          bool fits = true;
          for (const std::size_t i : members) {
            const std::uint32_t s = slot_of(hashes[i], d1, d2);
            if (taken[s] || tried[s] == generation) {
              fits = false;
              break;
            }
            tried[s] = generation;
          }
          if (!fits) continue;
          for (const std::size_t i : members) {
            ph.slots[i] = slot_of(hashes[i], d1, d2);
            taken[ph.slots[i]] = true;
          }
          ph.pairs[2 * b] = d1;
          ph.pairs[2 * b + 1] = d2;
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return ph;
  }
  return std::unexpected("no perfect hash found for the web folder's paths");
}

std::string compress(std::string_view bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;  // the bound is not defined for very large inputs
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash_text(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) || len != 32)
    throw std::runtime_error("SHA-256 failed");
  unsigned char b64[45];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

std::expected<PackSummary, std::string> pack_web_folder(const PackOptions& options) {
  if (!is_identifier(options.name) || !is_identifier(options.function))
    return std::unexpected("the table's name and function must be C identifiers");
  std::vector<fs::path> inputs;
  auto files = collect_web_files(options.web_dir, &inputs);
  if (!files) return std::unexpected(files.error());
  for (const auto& f : *files) inputs.push_back(f.path);
  const std::size_t n = files->size();

  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  auto ph = build_perfect_hash(keys);
  if (!ph) return std::unexpected(ph.error());

  std::vector<std::string> contents(n), streams(n), hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto bytes = read_file((*files)[i].path);
    if (!bytes) return std::unexpected(bytes.error());
    contents[i] = std::move(*bytes);
  }
  // Files are compressed independently, so spreading them over threads keeps the output identical.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        streams[i] = compress(contents[i], options.quality);
        if (is_script(keys[i])) hashes[i] = script_hash_text(contents[i]);
      }
    });
  for (auto& w : workers) w.join();

  // Entries are laid out in index order; the data file holds paths, script hashes, then streams.
  std::vector<std::size_t> by_slot(n);
  for (std::size_t i = 0; i < n; ++i) by_slot[ph->slots[i]] = i;
  std::string blob;
  std::vector<std::size_t> path_at(n), hash_at(n), stream_at(n);
  for (std::size_t s = 0; s < n; ++s) {
    path_at[s] = blob.size();
    blob += keys[by_slot[s]];
  }
  PackSummary summary;
  for (std::size_t s = 0; s < n; ++s) {
    hash_at[s] = blob.size();
    blob += hashes[by_slot[s]];
  }
  for (std::size_t s = 0; s < n; ++s) {
    stream_at[s] = blob.size();
    blob += streams[by_slot[s]];
    summary.stored_bytes += streams[by_slot[s]].size();
    summary.original_bytes += contents[by_slot[s]].size();
  }

  const std::string sym = options.name;
  const fs::path bin_path = options.out_dir / (options.name + ".bin");
  if (fs::absolute(bin_path).string().find('\n') != std::string::npos)
    return std::unexpected("the output folder's path holds a line feed");
  std::ostringstream cpp;
  cpp << "// Generated by the asset build step from " << n << " files; do not edit.\n"
      << "#include \"varnimoth/app_context/asset_table.h\"\n\n"
      << "// The data file goes into the program through the assembler, not through the compiler.\n"
      << "__asm__(\n";
  const auto line = [&](const std::string& text) { cpp << "    " << cpp_literal("\t" + text + "\n") << "\n"; };
  if (options.format == ObjectFormat::elf) {
    line(".pushsection .rodata." + sym + ",\"a\",@progbits");
  } else {
    line(".section .rdata$" + sym + ",\"dr\"");
  }
  line(".balign 16");
  for (const char* suffix : {"_chars", "_bytes"}) {
    line(".globl " + sym + suffix);
    if (options.format == ObjectFormat::elf) {
      line(".hidden " + sym + suffix);
      line(".type " + sym + suffix + ", @object");
    }
  }
  cpp << "    \"" << sym << "_chars:\\n\"\n    \"" << sym << "_bytes:\\n\"\n";
  line(".incbin \"" + asm_quoted(bin_path) + "\"");
  if (options.format == ObjectFormat::elf) {
    line(".size " + sym + "_chars, . - " + sym + "_chars");
    line(".size " + sym + "_bytes, . - " + sym + "_bytes");
    line(".popsection");
  } else {
    line(".text");
  }
  cpp << ");\n\n"
      << "extern \"C\" const char " << sym << "_chars[];\n"
      << "extern \"C\" const unsigned char " << sym << "_bytes[];\n\n"
      << "namespace {\n\nusing namespace varnimoth::app_context;\n\n"
      << "constexpr IndexBucket kBuckets[] = {\n";
  for (std::size_t b = 0; b < ph->pairs.size() / 2; ++b)
    cpp << "    {" << ph->pairs[2 * b] << "u, " << ph->pairs[2 * b + 1] << "u},\n";
  cpp << "};\n\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t s = 0; s < n; ++s)
    cpp << "    {" << sym << "_chars + " << path_at[s] << ", " << keys[by_slot[s]].size() << ", " << sym << "_bytes + "
        << stream_at[s] << ", " << streams[by_slot[s]].size() << "},\n";
  cpp << "};\n\n";
  for (std::size_t s = 0; s < n; ++s) summary.scripts += hashes[by_slot[s]].empty() ? 0 : 1;
  if (summary.scripts > 0) {
    cpp << "constexpr ScriptHash kScriptHashes[] = {\n";
    for (std::size_t s = 0; s < n; ++s)
      if (!hashes[by_slot[s]].empty())
        cpp << "    {ScriptHashKind::script, " << sym << "_chars + " << hash_at[s] << ", " << hashes[by_slot[s]].size()
            << "},\n";
    cpp << "};\n\n";
  }
  cpp << "}  // namespace\n\nnamespace varnimoth::app_context {\n\n"
      << "AssetDescriptor " << options.function << "() {\n"
      << "  constexpr std::uint64_t key = 0x" << std::hex << ph->key << std::dec << "ULL;\n"
      << "  return AssetDescriptor{kBuckets, " << ph->pairs.size() / 2 << ", kEntries, " << n << ", key, "
      << (summary.scripts > 0 ? "kScriptHashes" : "nullptr") << ", " << summary.scripts
      << ", PageHashIndex{nullptr, 0, nullptr, 0, key}};\n"
      << "}\n\n}  // namespace varnimoth::app_context\n";

  std::error_code ec;
  fs::create_directories(options.out_dir, ec);
  if (ec) return std::unexpected("cannot create " + options.out_dir.string() + ": " + ec.message());
  if (auto r = write_if_changed(bin_path, blob); !r) return std::unexpected(r.error());
  const fs::path cpp_path = options.out_dir / (options.name + ".cpp");
  if (auto r = write_if_changed(cpp_path, cpp.str()); !r) return std::unexpected(r.error());
  if (!options.depfile.empty()) {
    const auto deps = depfile_text(cpp_path, inputs);
    if (!deps) return std::unexpected(deps.error());
    if (auto r = write_if_changed(options.depfile, *deps); !r) return std::unexpected(r.error());
  }
  summary.files = n;
  return summary;
}

}  // namespace varnimoth::asset_pack
