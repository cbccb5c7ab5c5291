// The SQL text of the base script and of the migrations that are plain scripts.
#pragma once

#include <string_view>

namespace db::scripts {

// Each constant views a string literal defined in scripts.cpp, so its characters last for the
// whole program and are followed by a NUL that size() does not count.
extern const std::string_view k001;
extern const std::string_view k002;
extern const std::string_view k003;
extern const std::string_view k004;
extern const std::string_view k005;
extern const std::string_view k006;
extern const std::string_view k007;
extern const std::string_view k008;
extern const std::string_view k009;
extern const std::string_view k010;
extern const std::string_view k011;
extern const std::string_view k013;
extern const std::string_view k015;
extern const std::string_view k017;
extern const std::string_view k018;
extern const std::string_view k019;
extern const std::string_view k020;
extern const std::string_view k021;
extern const std::string_view k022;
extern const std::string_view k023;
extern const std::string_view k024;
// k025, k028, k030 and k035 are assembled from adjacent literals and macros rather than one raw
// string, but view static text like the rest.
extern const std::string_view k025;
extern const std::string_view k026;
extern const std::string_view k027;
extern const std::string_view k028;
extern const std::string_view k029;
extern const std::string_view k030;
extern const std::string_view k031;
extern const std::string_view k032;
extern const std::string_view k033;
extern const std::string_view k034;
extern const std::string_view k035;
extern const std::string_view k036;
extern const std::string_view k037;
extern const std::string_view k038;

}  // namespace db::scripts
