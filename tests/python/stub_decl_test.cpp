// The declaration records behind the type stubs: the load-time lists and the generator.
#include "python/stub_decl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "python/stubgen/stub_gen.hpp"

namespace restiva_sdk::python::stubs {
namespace {

TEST(DeclList, ConcurrentPushesLoseNoRecord) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 2000;
  DeclList<int> list;
  std::vector<int> values(THREADS * PER_THREAD);
  std::vector<DeclList<int>::Node> nodes(values.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * PER_THREAD; i < (t + 1) * PER_THREAD; ++i) {
        values[i] = i;
        nodes[i].record = &values[i];
        list.push(&nodes[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> seen(values.size(), 0);
  list.for_each([&](const int& v) { ++seen[v]; });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(values.size()));
}

TEST(Declarations, EighteenRecordsJoinedByTypeIdentity) {
  std::map<std::string, int> owners;  // type name -> method sets joined to it
  std::vector<TypeId> set_ids;
  int enums = 0, classes_count = 0, sets = 0;
  method_sets().for_each([&](const MethodSetDecl& d) {
    set_ids.push_back(d.type_id());
    ++sets;
  });
  auto join = [&](const char* name, TypeId id) {
    owners[name] = static_cast<int>(std::count(set_ids.begin(), set_ids.end(), id));
  };
  enumerations().for_each([&](const EnumDecl& d) {
    ++enums;
    join(d.name, d.type_id());
  });
  classes().for_each([&](const ClassDecl& d) {
    ++classes_count;
    join(d.name, d.type_id());
  });
  EXPECT_EQ(enums, 9);
  EXPECT_EQ(sets, 8);  // NocturneDevice's comes from the entries of surface.hpp, in the generator
  EXPECT_EQ(classes_count, 1);  // the record classes come from surface.hpp, in the generator
  int joined = 0;
  for (const auto& [name, count] : owners) joined += count;
  EXPECT_EQ(joined, 8);  // every method set belongs to one declared type
  EXPECT_EQ(owners["LogLevel"], 0);
  EXPECT_EQ(owners["NocturneDevice"], 0);
  EXPECT_EQ(owners["MsgType"], 1);
  EXPECT_NE(type_id_of("MsgType"), type_id_of("ContactState"));
}

TEST(Declarations, GeneratedStubHasOnlyTheDeclaredTypes) {
  const std::string stub = generate_stub({}, "");
  for (const char* name : {"CentralAdapterState", "ConnectionState", "ContactState", "DeviceType", "EEGSignalQuality",
                           "LogLevel", "MsgType", "NocturneDevice", "NocturneModuleId", "SleepStage"}) {
    EXPECT_NE(stub.find("class " + std::string(name) + ":"), std::string::npos) << name;
  }
  EXPECT_EQ(stub.find("ScanResult"), std::string::npos);
  EXPECT_EQ(stub.find("\ndef "), std::string::npos);  // no module functions
  EXPECT_EQ(stub.find("__all__"), std::string::npos);  // no names to export
}

TypeInfo named_result() { return {"_Done", {}}; }

// The module's own part: __all__ after the imports, then the classes, the constants, the
// hand-kept text and the functions, each function at module level with its defaults.
TEST(Declarations, ModulePartInItsPlaces) {
  static constexpr Parameter PARAMS[] = {
      {"device_id", [] { return builtin("str"); }},
      {"level", [] { return optional(builtin("int")); }, ParameterKind::PositionalOrKeyword, "None"},
  };
  ModuleDecl module;
  module.names = {"VERSION", "MsgType", "start"};
  module.constants = {{"VERSION", [] { return builtin("str"); }}};
  module.functions = {{"start", PARAMS, &named_result, "Start it.", MethodKind::Function}};
  const std::string stub = generate_stub(module, "\n# Hand-kept\n_Done = int\n");

  const auto at = [&](const std::string& text) {
    const auto position = stub.find(text);
    EXPECT_NE(position, std::string::npos) << text;
    return position;
  };
  const auto all = at("\n__all__ = [\n    \"VERSION\",\n    \"MsgType\",\n    \"start\",\n]\n");
  const auto first_class = at("\nclass ");
  const auto constant = at("\nVERSION: builtins.str\n");
  const auto hand_kept = at("\n# Hand-kept\n_Done = int\n");
  const auto function = at(
      "\ndef start(device_id: builtins.str, level: typing.Optional[builtins.int] = None) -> _Done:\n"
      "    r\"\"\"\n    Start it.\n    \"\"\"\n");
  EXPECT_LT(at("import typing\n"), all);
  EXPECT_LT(all, first_class);
  EXPECT_LT(first_class, constant);
  EXPECT_LT(constant, hand_kept);
  EXPECT_LT(hand_kept, function);
  EXPECT_EQ(stub.find("@staticmethod\ndef start"), std::string::npos);
}

}  // namespace
}  // namespace restiva_sdk::python::stubs
