#pragma once

// Where the build put the binaries and where the sources and dependencies
// lie. Defined in one generated file, so that no other test object carries a
// path of this clone and the compiler cache serves clones at other paths.
namespace vesk::test
{
    extern const char* const kServerBinary;
    extern const char* const kLoadBotBinary;
    extern const char* const kClientBinary;
    // The server binary with a test hook: see tests/programs.
    extern const char* const kTickFaultServerBinary;
    extern const char* const kDepsPrefix;
    extern const char* const kSourceDir;
}
