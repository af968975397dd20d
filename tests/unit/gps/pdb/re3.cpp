// A stand-in for a re-implementation executable, compiled for 32-bit Windows with CodeView
// debug information so that the linker writes a real PDB for the reader's tests. Only the names
// and the kinds of symbol matter: member functions that call each other, a global array and a
// static data member, as the re-implementations declare them.
#include <cstdint>

class CRunningScript {
 public:
  std::int32_t ip = 0;
  void CollectParameters(std::int32_t* pc, std::int16_t count);
  std::int8_t ProcessOneCommand();
};

class CTheScripts {
 public:
  static std::uint8_t ScriptSpace[256];
  static void Process();
};

std::int32_t ScriptParams[32];
std::uint8_t CTheScripts::ScriptSpace[256];
static CRunningScript running;

void CRunningScript::CollectParameters(std::int32_t* pc, std::int16_t count) {
  for (std::int16_t i = 0; i < count; ++i) ScriptParams[i] = CTheScripts::ScriptSpace[*pc + i];
  *pc += count;
}

std::int8_t CRunningScript::ProcessOneCommand() {
  CollectParameters(&ip, 2);
  return ScriptParams[0] != 0;
}

void CTheScripts::Process() { running.ProcessOneCommand(); }

int main() {
  CTheScripts::Process();
  return 0;
}
