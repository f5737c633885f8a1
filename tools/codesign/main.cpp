// movra-codesign: signs and verifies executables and bundles for the build.
//   movra-codesign sign (--key KEY | --adhoc) --identifier ID [--team TEAM] [--info PLIST] FILE
//   movra-codesign sign-bundle (--key KEY | --adhoc) [--team TEAM] BUNDLE
//   movra-codesign verify [--requirement TEXT] PATH
// Key files are read, never printed.

#include "common/Crypto.h"
#include "common/StandardStreams.h"
#include "platform/CodeSigning.h"
#include "platform/TrustAnchors.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: movra-codesign sign (--key KEY | --adhoc) --identifier ID [--team TEAM] [--info PLIST] FILE\n"
               "       movra-codesign sign-bundle (--key KEY | --adhoc) [--team TEAM] BUNDLE\n"
               "       movra-codesign verify [--requirement TEXT] PATH\n",
               stderr);
    // Status 2 marks a wrong command line, apart from 1 for work that failed.
    return 2;
}

// Returns the exit status, so a caller can report and leave in one statement.
int fail(const std::string& what, CodeSignature::Error error)
{
    std::fprintf(stderr, "movra-codesign: %s: %s\n", what.c_str(), CodeSignature::describe(error));
    return 1;
}

struct Arguments {
    // Keyed by the option as typed, dashes included.
    std::map<std::string, std::string> options;
    bool adhoc = false;
    std::vector<std::string> operands;
};

// Reading starts after the command word. A missing value, a repeated valued option or an unknown
// "--" option gives nullopt, which main() answers with the usage text. For `sign --adhoc
// --identifier a.b tool`, the flag is set, "a.b" is stored under "--identifier" and "tool" becomes
// the operand.
std::optional<Arguments> parse(int argc, char** argv, std::initializer_list<const char*> valued)
{
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--adhoc") {
            arguments.adhoc = true;
            continue;
        }
        bool known = false;
        for (const char* name : valued) {
            if (argument == name) {
                if (i + 1 >= argc || arguments.options.contains(argument)) return std::nullopt;
                // Advancing `i` consumes the value, so it is stored as it stands, even with
                // leading dashes, and is not read again as an option or operand.
                arguments.options[argument] = argv[++i];
                known = true;
            }
        }
        if (known) continue;
        if (argument.starts_with("--")) return std::nullopt;
        arguments.operands.push_back(argument);
    }
    return arguments;
}

// An empty result has two meanings, told apart by `status`: zero means ad-hoc signing, anything
// else is the exit status of a failure already reported. The ad-hoc path leaves `status`
// untouched, so callers must set it to 0 first.
std::optional<CodeSignature::SigningKey> loadKey(const Arguments& arguments, int& status)
{
    const auto key = arguments.options.find("--key");
    // Equal truth values mean that both --adhoc and --key were given, or neither; exactly one is
    // required.
    if (arguments.adhoc == (key != arguments.options.end())) {
        status = usage();
        return std::nullopt;
    }
    if (arguments.adhoc) return std::nullopt;
    auto loaded = CodeSignature::SigningKey::load(key->second);
    if (!loaded) {
        status = fail("signing key", loaded.error());
        return std::nullopt;
    }
    status = 0;
    return std::move(*loaded);
}

} // namespace

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy()) return 1;
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "sign") {
        const auto arguments = parse(argc, argv, {"--key", "--identifier", "--team", "--info"});
        // The parse result is tested first because the other two conditions dereference it.
        if (!arguments || arguments->operands.size() != 1 || !arguments->options.contains("--identifier")) return usage();
        int status = 0;
        auto key = loadKey(*arguments, status);
        // The status decides, not the key: an absent key is a valid outcome for ad-hoc signing.
        if (status != 0) return status;
        CodeSignature::Identity identity;
        identity.identifier = arguments->options.at("--identifier");
        const auto team = arguments->options.find("--team");
        // The default team applies whenever --team is absent, with --adhoc as well.
        identity.team = team != arguments->options.end() ? team->second : std::string(TrustAnchors::productTeam());
        if (const auto info = arguments->options.find("--info"); info != arguments->options.end()) {
            std::FILE* file = std::fopen(info->second.c_str(), "rbe");
            if (!file) return fail(info->second, CodeSignature::Error::unreadable);
            char buffer[65536];
            std::size_t count = 0;
            while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) identity.informationXml.append(buffer, count);
            // fread() returns 0 both at the end of the file and on an error, so the error flag
            // tells them apart. It has to be read before fclose() ends the stream, and it stops a
            // partly read file from being signed.
            const bool failed = std::ferror(file) != 0;
            std::fclose(file);
            if (failed) return fail(info->second, CodeSignature::Error::unreadable);
        }
        // A null key pointer stands for ad-hoc signing.
        const auto result = CodeSignature::signExecutable(arguments->operands[0], identity, key ? &*key : nullptr);
        if (!result) return fail(arguments->operands[0], result.error());
        return 0;
    }
    if (command == "sign-bundle") {
        // Only the key and team can be set here; --identifier or --info ends in the usage text.
        const auto arguments = parse(argc, argv, {"--key", "--team"});
        if (!arguments || arguments->operands.size() != 1) return usage();
        int status = 0;
        auto key = loadKey(*arguments, status);
        if (status != 0) return status;
        const auto team = arguments->options.find("--team");
        const std::string teamText = team != arguments->options.end() ? team->second : std::string(TrustAnchors::productTeam());
        const auto result = CodeSignature::signBundle(arguments->operands[0], teamText, key ? &*key : nullptr);
        if (!result) return fail(arguments->operands[0], result.error());
        return 0;
    }
    if (command == "verify") {
        const auto arguments = parse(argc, argv, {"--requirement"});
        // parse() accepts --adhoc for every command, so it is turned down here, where nothing is
        // signed.
        if (!arguments || arguments->adhoc || arguments->operands.size() != 1) return usage();
        std::optional<CodeRequirement> requirement;
        if (const auto text = arguments->options.find("--requirement"); text != arguments->options.end()) {
            auto parsed = CodeRequirement::parse(text->second);
            // A requirement that does not parse ends the run, rather than verifying as if none had
            // been given.
            if (!parsed) {
                std::fputs("movra-codesign: the requirement cannot be parsed\n", stderr);
                return 1;
            }
            requirement = std::move(*parsed);
        }
        // Without --requirement a null pointer is passed.
        const auto code = CodeSignature::verify(arguments->operands[0], requirement ? &*requirement : nullptr);
        if (!code) return fail(arguments->operands[0], code.error());
        // An empty team is printed as "(ad-hoc)".
        std::printf("%s: valid, identifier %s, team %s, code hash %s\n", arguments->operands[0].c_str(),
                    code->signing.identifier.c_str(), code->signing.team.empty() ? "(ad-hoc)" : code->signing.team.c_str(),
                    Crypto::hex(code->signing.codeHash).c_str());
        return 0;
    }
    return usage();
}
