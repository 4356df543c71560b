// Writes the starting corpus of the fuzz targets: valid tables of every variant the engine
// creates, command strings, date texts and typed buffers.
//   zorva-fuzz-seeds DIR   (makes DIR/open, DIR/use, DIR/dates, DIR/buffer, DIR/expression,
//   DIR/memo, DIR/cdx)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zorva.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream is flushed and closed when the statement ends, so the file is on disk
// before the next step. An existing seed of the same name is replaced, and binary mode keeps
// line-end bytes as they are.
void WriteSeed(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// A file that cannot be opened yields an empty string, so a seed made from it holds only what the
// caller puts in front.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorva;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // The path is made absolute before the current directory moves to "work"; a relative DIR would
  // otherwise be resolved again from inside it.
  const fs::path root = fs::absolute(argv[1]);
  for (const char* sub : {"open", "use", "dates", "buffer", "expression", "memo", "cdx",
                          "work"}) {
    fs::create_directories(root / sub);
  }
  StartEngine();
  RaiseOnError = true;
  // Tables are created below by bare name, so they and their memo and index files land in "work",
  // and only the chosen bytes are copied out.
  fs::current_path(root / "work");

  const std::vector<TFieldDef> plain = {
      {"C_ID", 'N', 10, 0, 0}, {"NAME", 'C', 12, 0, 0}, {"BORN", 'D', 8, 0, 0},
      {"OK", 'L', 1, 0, 0},    {"PRICE", 'F', 9, 2, 0}};
  std::vector<TFieldDef> memo = plain;
  // NOTE becomes the sixth field, which is the field number MemoPut is given below.
  memo.push_back({"NOTE", 'M', 10, 0, 0});
  struct Variant {
    const char* name;
    uint8_t version;
    bool with_memo;
    // An index into kVersions of fuzz_memo.cc, so the two lists must keep the same order: 0 picks
    // 0x83 (131), 1 picks 0x8B (139), 3 picks 0xF5 (245).
    int memo_layout;  // the fuzz_memo layout byte; -1: no memo file
  };
  const Variant variants[] = {{"dbase3", 3, false, -1},     {"dbase3memo", 131, true, 0},
                              {"dbase4memo", 139, true, 1}, {"dbase7", 140, false, -1},
                              {"dbase7memo", 140, true, 2}, {"foxpro", 245, true, 3},
                              {"vfp", 48, true, 4}};
  for (const Variant& v : variants) {
    // The version is a global setting, so it has to be in place before CreateDbf runs.
    DefaultDbfVersion = v.version;
    std::vector<TFieldDef> fields = v.with_memo ? memo : plain;
    TDbfTable scratch;
    const std::string file = std::string(v.name) + ".dbf";
    CreateDbf(scratch, file, uint16_t(fields.size()), fields.data());
    Use(file + " EXCLUSIVE", nullptr, 0);
    for (int i = 0; i < 3; ++i) Append();
    // Memos of a few sizes; a Visual FoxPro table made here marks no memo in its flags.
    if (v.with_memo && v.version != 48) {
      for (const size_t length : {5, 600, 70}) {
        // With the line end added, the memos are 7, 602 and 72 bytes long.
        MemoPut(6, std::string(length, 'm') + "\r\n");
        Replace();
      }
    }
    const std::string memo_file =
        std::string(v.name) + (v.version == 245 || v.version == 48 ? ".fpt" : ".dbt");
    Use("", nullptr, 0);
    WriteSeed(root / "open", file, ReadAll(file));
    if (v.memo_layout >= 0) {
      // The layout byte and four block numbers, then the memo file.
      std::string seed(1, char(v.memo_layout));
      // The numbers are stored in the host's byte order, as the target copies them back with
      // memcpy. Layout byte and numbers make 1 + 4 * 4 = 17 bytes, the target's kPrefix; the memo
      // file must start right after them.
      for (const uint32_t block : {1u, 2u, 8u, 9u}) {
        seed.append(reinterpret_cast<const char*>(&block), 4);
      }
      WriteSeed(root / "memo", std::string(v.name) + ".memo", seed + ReadAll(memo_file));
    }
  }
  DefaultDbfVersion = 0x8B;

  // Compound indexes: an empty one, and tags on each key type over enough records for
  // interior pages.
  {
    TDbfTable scratch;
    std::vector<TFieldDef> fields = plain;
    CreateDbf(scratch, "indexed.dbf", uint16_t(fields.size()), fields.data());
    Use("indexed.dbf EXCLUSIVE", nullptr, 0);
    IndexOn("NAME", "NAME", "", false, false);
    // Copied before the first Append, while the table has no records for the NAME tag to cover.
    WriteSeed(root / "cdx", "empty.cdx", ReadAll("indexed.cdx"));
    IndexOn("C_ID", "C_ID", "", false, false);
    IndexOn("BORN", "BORN", "", false, false);
    IndexOn("OK", "OK", "", true, false);
    for (int i = 0; i < 400; ++i) Append();
    Use("", nullptr, 0);
    WriteSeed(root / "cdx", "indexed.cdx", ReadAll("indexed.cdx"));
  }

  const char* commands[] = {"cust", "cust EXCLUSIVE", "CUST.DBF exclusive ALIAS c",
                            "t alias x extra", "a b.dbf", "VIRTUAL FILE x",
                            "cust EXCLUSIVE1", "/tmp/nowhere/x.dbf", "LINKED LIST"};
  int n = 0;
  for (const char* c : commands) {
    // The target takes the buffer form from the top two bits and the area from the remainder by 3:
    // 0x00 gives case 0 in area 1, 0x40 gives case 1 in area 2, and 0xC0 gives the default case in
    // area 1.
    for (char form : {'\x00', '\x40', '\xC0'}) {
      WriteSeed(root / "use", "cmd" + std::to_string(n++), std::string(1, form) + c);
    }
  }

  const char* dates[] = {"12/31/99", "24.12.1999", "1.2.3", "  /  /  ", "99.12.31",
                         "2/29/1900", "29.02.00", "31-04-99", ""};
  n = 0;
  for (const char* d : dates) {
    for (char format : {'\x00', '\x01', '\x05', '\x03'}) {
      // Bit 0 of this byte is Century and the bits above it are added to 1900, so both values
      // leave YearBase at 1900. Nine texts, four formats and two centuries make 72 seeds.
      for (char century : {'\x00', '\x01'}) {
        WriteSeed(root / "dates", "date" + std::to_string(n++),
                  std::string(1, format) + std::string(1, century) + d);
      }
    }
  }

  // A demo-layout buffer: flag, int32 1, double 1.0, double 1.0.
  std::string demo(2, '\0');
  demo += std::string(1, '\0');
  int32_t id = 1;
  double one = 1.0;
  // The numbers go in as raw host-order bytes without padding; with the three zero bytes before
  // them the seed is 3 + 4 + 8 + 8 = 23 bytes.
  demo.append(reinterpret_cast<const char*>(&id), 4);
  demo.append(reinterpret_cast<const char*>(&one), 8);
  demo.append(reinterpret_cast<const char*>(&one), 8);
  WriteSeed(root / "buffer", "demo", demo);
  // Each text is a length byte, the characters and blanks up to a fixed width: 1 + 5 + 15 = 21
  // bytes, then 1 + 8 + 2 = 11. The literal after "\x08" is split because a hex escape would
  // otherwise take the digits of the date as its own.
  std::string mixed = std::string(1, '\x01') + std::string(1, '\x00') + std::string(1, '\x00') +
                      "\x05HELLO" + std::string(15, ' ') + "\x08" "12/31/99" + std::string(2, ' ');
  WriteSeed(root / "buffer", "mixed", mixed);

  // Expressions: a format byte, then the text (fields NAME, AMOUNT, BORN, ACTIVE, NOTES).
  const char* expressions[] = {
      "UPPER(NAME) + STR(AMOUNT, 8, 2) + DTOS(BORN)",
      "IIF(ACTIVE .AND. .NOT. DELETED(), LEFT(NAME, 3), SUBSTR(NAME, 2, 4))",
      "ALLTRIM(NAME) - 'x' == LOWER(RTRIM(LTRIM(NAME)))",
      "VAL(NAME) * -2 / (AMOUNT + 1) >= RECNO() .OR. 'a' $ NAME",
      "DTOC(CTOD('12/31/99')) # DTOC(BORN) .AND. NOTES <> 3",
      "RIGHT(TRIM(NAME), 2) < [zz] .AND. !ACTIVE = .F.",
      "DTOS(BORN + 30) + STR(BORN - CTOD(''), 6)"};
  n = 0;
  for (const char* e : expressions) {
    // In the target 0x15 (21) gives DateFormat 21 % 10 = 1 and, through bit 0x10, Century on; 0x00
    // gives format 0 with Century off.
    for (char format : {'\x00', '\x15'}) {
      WriteSeed(root / "expression", "expr" + std::to_string(n++), std::string(1, format) + e);
    }
  }
  // The process leaves "work" first, so that it does not remove its own current directory.
  fs::current_path(root);
  fs::remove_all(root / "work");
  return 0;
}
