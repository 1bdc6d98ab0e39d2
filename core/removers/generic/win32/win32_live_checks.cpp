// The families' CheckSystem callbacks of the Win32 program, and the parts of
// its running system that use the program's own file streams and registry
// routines.
#include <memory>
#include <string>

#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "runtime/registry_values.h"
#include "win32/live_checks.h"
#include "win32/text_8bit.h"
#include "win32/win32_live_system.h"

std::unique_ptr<TykBasSeekableStream> TWin32LiveSystem::OpenFile(const std::string& path) {
  // A folder of the name is not the file looked for.
  if (!IsRegularFile(path)) return nullptr;
  auto file = std::make_unique<TykBasFile>();
  if (file->Open(WidenPath(path).c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0) != 0) return nullptr;
  return file;
}

uint32_t TWin32LiveSystem::RemoveService(const char* name) {
  const TResultCode removed = ::RemoveService(WidenPath(name).c_str(), SERVICE_MATCH_NAME);
  if (removed == 0) return 0;
  if (removed == RC_FILE_NOT_FOUND) return LIVE_ERROR_FILE_NOT_FOUND;
  return 1016;  // ERROR_REGISTRY_IO_FAILED
}

void TWin32LiveSystem::Report(const std::string& what, int32_t status) {
  const std::u16string text = WidenPath(what);
  if (Remover) Remover->LogStatusLine(text.c_str(), FileStatusWord(status));
  BeginTask(u"%s", text.c_str(), status, true);
}

namespace {

template <TResultCode (*Check)(TLiveSystem&)>
TResultCode CheckSystem(TRemoverEx* remover) {
  TWin32LiveSystem system(remover);
  return Check(system);
}

}  // namespace

void InstallLiveSystemChecks() {
  SetLiveSystemCheck(LIVE_CHECK_PARITE, CheckSystem<live::Parite_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_SALITY, CheckSystem<live::Sality_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_VAMPIRO, CheckSystem<live::Vampiro_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_KRIZ, CheckSystem<live::Kriz_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_BDG3SVX, CheckSystem<live::BDG3SVX_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_LUDER, CheckSystem<live::Luder_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_VIRUT, CheckSystem<live::Virut_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_PEPATCHX, CheckSystem<live::PEPatchX_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_HEZHI, CheckSystem<live::Hezhi_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_ALMAN, CheckSystem<live::Alman_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_PREPENDER, CheckSystem<live::Prepender_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_MABEZAT, CheckSystem<live::Mabezat_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_GAELICUM, CheckSystem<live::Gaelicum_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_SLUGIN, CheckSystem<live::Slugin_CheckSystem>);
  SetLiveSystemCheck(LIVE_CHECK_DOWNADUP, CheckSystem<live::Downadup_CheckSystem>);
}
