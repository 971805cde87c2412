#pragma once
// The --dump-words=PATH option of the benchmark programs: writes the words a
// benchmark runs on, so that a peer script times its own code on the same.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::bench {

// The exit code of a dump when `argv` asks for one, else nothing. `words` is
// called only then.
template <class Words>
std::optional<int> dump_words_if_asked(int argc, char** argv, Words&& words) {
    constexpr std::string_view flag = "--dump-words=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!arg.starts_with(flag)) continue;
        const char* path = argv[i] + flag.size();
        const std::span<const std::uint32_t> w = words();
        std::FILE* f = std::fopen(path, "wb");
        if (f == nullptr) {
            std::perror(path);
            return 1;
        }
        const std::size_t n = std::fwrite(w.data(), sizeof(std::uint32_t), w.size(), f);
        const bool closed = std::fclose(f) == 0;
        if (n != w.size() || !closed) {
            std::fprintf(stderr, "%s: short write\n", path);
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}

}  // namespace vesk::bench
