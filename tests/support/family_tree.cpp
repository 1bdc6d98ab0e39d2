#include "family_tree.h"

#include <filesystem>

#include "family_infector.h"
#include "family_infector_virut.h"
#include "family_infector_hooks.h"
#include "pe_patcher.h"
#include "rar_builder.h"
#include "registry_ops.h"

namespace family_tree {

namespace fs = std::filesystem;
using family_infector::TBytes;

namespace {

const char16_t* const kServices = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services";
const char16_t* const kWindowsKey = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const char16_t* const kCurrentVersion = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct TFiles {
  std::string Drive;
  std::string* Error;
  bool Put(const std::string& rel, const TBytes& bytes) {
    std::error_code ec;
    const fs::path path = fs::path(Drive) / rel;
    fs::create_directories(path.parent_path(), ec);
    if (ec || bytes.empty() || !WriteFileBytes(path.string(), bytes)) {
      *Error = "cannot write " + rel;
      return false;
    }
    return true;
  }
};

bool Service(const std::u16string& name, const std::u16string& imagePath, const std::u16string& serviceDll) {
  const std::u16string key = std::u16string(kServices) + u"\\" + name;
  if (!NT_SUCCESS(registry_ops::CreatePath(key))) return false;
  if (!NT_SUCCESS(registry_ops::SetString(key, u"ImagePath", imagePath, REG_EXPAND_SZ))) return false;
  if (!NT_SUCCESS(registry_ops::SetDword(key, u"Start", 2))) return false;
  if (serviceDll.empty()) return true;
  return NT_SUCCESS(registry_ops::CreatePath(key + u"\\Parameters")) &&
         NT_SUCCESS(registry_ops::SetString(key + u"\\Parameters", u"ServiceDll", serviceDll, REG_EXPAND_SZ));
}

// Virut: a program of each entry form, one whose body never hands back
// ("Can't clean"), and a web page with two iframes.
bool AddVirutFiles(TFiles& files, const TBytes& exe) {
  using family_infector::TVirutEntry;
  const TBytes goat = family_infector::VirutGoat(exe);
  auto forms = family_infector::VirutEntryForms();
  forms.push_back({"never.exe", {.Entry = TVirutEntry::MovedEntry, .NeverReturns = true}});
  for (const auto& f : forms) {
    TBytes infected;
    if (!family_infector::InfectVirut(goat, &infected, f.Options) ||
        !files.Put(std::string("Program Files/Goat/") + f.Name, infected))
      return false;
  }
  const std::string page = "<html><body>\r\n" + family_infector::VirutIframe() + "<p>goat</p>\r\n" +
                           family_infector::VirutIframe() + "</body></html>\r\n";
  return files.Put("Inetpub/wwwroot/index.html", TBytes(page.begin(), page.end()));
}

}  // namespace

const std::vector<std::string>& Families() {
  static const std::vector<std::string> names = {"zqslugin", "zqbeast", "zqdndup",  "zqpatchx", "zqbg3svx",
                                                 "zqgael",   "zqprepnd", "zqluder",  "zqmabez",
                                                 "zqparite", "zqkriz",   "zqmagist", "zqelkern", "zqvampir",
                                                 "zqhezhi",
                                                 "zqvirut",
                                                 // the families that hook the virus's API calls
                                                 "zqslt", "zqalman"};
  return names;
}

std::string VirusName(const std::string& shortName) {
  if (shortName == "zqslugin") return "Win32/Slugin";
  if (shortName == "zqbeast") return "Win95/Beast";
  if (shortName == "zqdndup") return "Win32/Downadup";
  if (shortName == "zqpatchx") return "Win32/PEPatch.X";
  if (shortName == "zqbg3svx") return "Backdoor.Generic3.SVX";
  if (shortName == "zqgael") return "Win32/Gaelicum";
  if (shortName == "zqprepnd") return "Win32/Prepender";
  if (shortName == "zqluder") return "I-Worm/Luder";
  if (shortName == "zqmabez") return "Win32/Mabezat";
  if (shortName == "zqparite") return "Win32/Parite";
  if (shortName == "zqkriz") return "Win32/Kriz";
  if (shortName == "zqmagist") return "Win32/Magistr";
  if (shortName == "zqelkern") return "Win32/Elkern";
  if (shortName == "zqvampir") return "Win32/Vampiro";
  if (shortName == "zqhezhi") return "Win32/Hezhi";
  if (shortName == "zqvirut") return "Win32/Virut";
  if (shortName == "zqslt") return "Win32/Sality";
  if (shortName == "zqalman") return "Win32/Alman";
  return "";
}

bool AddFamilyFiles(const std::string& drive, const std::string& shortName, const std::string& goatDir,
                    std::string* error) {
  TFiles files{drive, error};
  const TBytes exe = ReadFileBytes(goatDir + "/goat_x86.exe");
  const TBytes dll = ReadFileBytes(goatDir + "/goat_x86.dll");
  const TBytes sys = ReadFileBytes(goatDir + "/goat_x86.sys");
  const TBytes exe64 = ReadFileBytes(goatDir + "/goat_x64.exe");
  if (exe.empty() || dll.empty() || sys.empty() || exe64.empty()) {
    *error = "goat programs missing in " + goatDir;
    return false;
  }
  // Windows' own record of its folder, which service paths expand to.
  if (!NT_SUCCESS(registry_ops::CreatePath(kCurrentVersion)) ||
      !NT_SUCCESS(registry_ops::SetString(kCurrentVersion, u"SystemRoot", u"C:\\WINDOWS"))) {
    *error = "cannot fill the SOFTWARE hive";
    return false;
  }
  // Clean programs every tree holds: they must stay as they are.
  if (!files.Put("Program Files/Goat/clean.exe", exe) || !files.Put("Program Files/Goat/clean64.exe", exe64) ||
      !files.Put("Program Files/Goat/clean.dll", dll))
    return false;
  TBytes a, b;
  // A file of another family in every tree but its own.
  if (shortName != "zqdndup") {
    if (!family_infector::InfectDownadup(dll, false, 0, &a) || !files.Put("Program Files/Other/netsvc.dll", a))
      return false;
  } else {
    if (!family_infector::InfectSlugin(exe, false, &a) || !files.Put("Program Files/Other/slugin.exe", a))
      return false;
  }

  TBytes twice;
  if (shortName == "zqslugin") {
    // A program infected twice: each repair removes one layer.
    return family_infector::InfectSlugin(exe, false, &a) && files.Put("Program Files/Goat/goat.exe", a) &&
           family_infector::InfectSlugin(a, false, &twice) && files.Put("Program Files/Goat/twice.exe", twice) &&
           family_infector::InfectSlugin(dll, true, &b) && files.Put("Program Files/Goat/goat.dll", b) &&
           family_infector::BuildSluginDll(dll, &a) && files.Put("Windows/System32/wshelp.dll", a) &&
           // The same size, but not the virus's text: examined as a DLL, clean.
           [&] {
             TBytes padded = dll;
             padded.resize(0x1B000, 0);
             return files.Put("Program Files/Goat/padded.dll", padded);
           }();
  }
  if (shortName == "zqbeast") {
    const TBytes doc = family_infector::BuildCompoundDocument();
    // A longer document holding the two blocks twice.
    const TBytes big = family_infector::BuildCompoundDocument(48 * 1024);
    return files.Put("Users/Demo/Documents/clean.doc", doc) &&
           family_infector::InfectBeast(doc, true, true, &a) && files.Put("Users/Demo/Documents/report.doc", a) &&
           family_infector::InfectBeast(doc, false, true, &b) && files.Put("Users/Demo/Documents/half.doc", b) &&
           files.Put("Users/Demo/Documents/long.doc", big) &&
           family_infector::InfectBeast(big, true, true, &a) &&
           family_infector::InfectBeast(a, true, true, &twice, family_infector::kBeastSecondBlock1At,
                                        family_infector::kBeastSecondBlock2At) &&
           files.Put("Users/Demo/Documents/twice.doc", twice);
  }
  if (shortName == "zqdndup") {
    TBytes c;
    if (!(family_infector::InfectDownadup(dll, false, 0, &a) && files.Put("Windows/System32/kbdsvc.dll", a) &&
          family_infector::InfectDownadup(dll, false, 1, &b) && files.Put("Windows/System32/mssvc.dll", b) &&
          family_infector::InfectDownadup(sys, true, 0, &c) && files.Put("Windows/System32/drivers/kbdflt.sys", c) &&
          // Merely the same name as the worm's DLL: left alone.
          files.Put("Program Files/Goat/kbdsvc.dll", dll) && files.Put("Windows/System32/goodsvc.dll", dll))) {
      return false;
    }
    if (!Service(u"kbdsvc", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs",
                 u"%SystemRoot%\\system32\\kbdsvc.dll") ||
        !Service(u"kbdflt", u"system32\\drivers\\kbdflt.sys", u"") ||
        !Service(u"goodsvc", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs",
                 u"%SystemRoot%\\system32\\goodsvc.dll")) {
      *error = "cannot fill the services";
      return false;
    }
    return true;
  }
  if (shortName == "zqpatchx") {
    return family_infector::InfectPEPatchX(exe, &a) && files.Put("Program Files/Goat/patched.exe", a) &&
           family_infector::InfectPEPatchX(a, &twice) && files.Put("Program Files/Goat/twice.exe", twice) &&
           files.Put("Windows/Temp/patch.exe", family_infector::BuildPEPatchXPatch(true)) &&
           files.Put("Program Files/Goat/lookalike.exe", family_infector::BuildPEPatchXPatch(false));
  }
  if (shortName == "zqbg3svx") {
    // The backdoor in the system folder next to a clean DLL that is also
    // loaded through AppInit_DLLs, and a copy outside the Windows folder,
    // which a run limited to that folder never reaches.
    if (!family_infector::InfectBDG3SVX(dll, &a) || !files.Put("Windows/System32/svxhook.dll", a) ||
        !files.Put("Windows/System32/other.dll", dll) || !files.Put("Program Files/Goat/svxcopy.dll", a))
      return false;
    if (!NT_SUCCESS(registry_ops::CreatePath(kWindowsKey)) ||
        !NT_SUCCESS(registry_ops::SetString(kWindowsKey, u"AppInit_DLLs", u"other.dll svxhook.dll")) ||
        !NT_SUCCESS(registry_ops::SetString(kWindowsKey, u"Device", u"winspool,Ne00:"))) {
      *error = "cannot fill the SOFTWARE hive";
      return false;
    }
    return true;
  }
  if (shortName == "zqelkern") {
    // Both forms in the cave goat (the body in its zero-filled last
    // section), form A appended to a normalised goat's last section, and a
    // form B copy that never put the host's bytes back.
    const TBytes goatA = family_infector::ElkernGoat(exe, 'A'), goatB = family_infector::ElkernGoat(exe, 'B');
    TBytes appended;
    return family_infector::InfectElkern(family_infector::ElkernGoat(exe, 'A', false), 'A', &appended, true, true) &&
           files.Put("Program Files/Goat/appended.exe", appended) &&
           family_infector::InfectElkern(goatA, 'A', &a) && files.Put("Program Files/Goat/elkerna.exe", a) &&
           family_infector::InfectElkern(goatB, 'B', &b) && files.Put("Program Files/Goat/elkernb.exe", b) &&
           family_infector::InfectElkern(goatB, 'B', &twice, false) &&
           files.Put("Program Files/Goat/damaged.exe", twice);
  }
  if (shortName == "zqvampir") {
    const TBytes goat = pe_patcher::NormaliseGoat(exe, 0xE0000000);
    return family_infector::InfectVampiro(goat, &a) && files.Put("Program Files/Goat/vampiro.exe", a);
  }
  if (shortName == "zqhezhi") {
    // Both forms of the hand-over, and a copy whose write is one byte short
    // (nothing captured: "Can't clean").
    const TBytes goat = pe_patcher::NormaliseGoat(exe, 0xE0000040);
    return family_infector::InfectHezhi(goat, &a) && files.Put("Program Files/Goat/hezhi.exe", a) &&
           family_infector::InfectHezhi(goat, &b, {.MoveEntry = false}) &&
           files.Put("Program Files/Goat/kept.exe", b) &&
           family_infector::InfectHezhi(goat, &twice, {.WriteSize = 511}) &&
           files.Put("Program Files/Goat/short.exe", twice);
  }
  if (shortName == "zqgael") {
    // The goat as the virus leaves it once cleaned: its last section
    // executable (the virus makes it so and the repair keeps it).
    const TBytes goat = pe_patcher::NormaliseGoat(exe, 0xE0000000);
    return family_infector::InfectGaelicum(goat, &a) && files.Put("Program Files/Goat/gael.exe", a) &&
           family_infector::InfectGaelicum(a, &twice) && files.Put("Program Files/Goat/twice.exe", twice);
  }
  if (shortName == "zqprepnd") {
    TBytes notHost(0x3000);
    for (size_t i = 0; i < notHost.size(); ++i) notHost[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string date = "2008-5-12", other = "hello", upper = "2008-5-13";
    return files.Put("Program Files/Goat/app.exe", family_infector::BuildPrependerCarrier(65, exe)) &&
           files.Put("Program Files/Goat/tool.exe", family_infector::BuildPrependerCarrier(70, exe)) &&
           // The resource form and the host it left beside the file.
           files.Put("Program Files/Goat/res.exe", family_infector::BuildPrependerCarrier(67, exe)) &&
           files.Put("Program Files/Goat/res .exe", exe) &&
           // A file of the companion's name that is no copy of the virus's.
           files.Put("Program Files/Goat/keep.exe", family_infector::BuildPrependerCarrier(69, exe)) &&
           files.Put("Program Files/Goat/keep .exe", exe64) &&
           files.Put("Program Files/Goat/bad.exe", family_infector::BuildPrependerCarrier(66, notHost)) &&
           files.Put("Windows/System32/pmnlm.exe", family_infector::BuildPrependerDropper(67)) &&
           files.Put("Windows/dll.dll", family_infector::BuildPrependerDll(0)) &&
           files.Put("Program Files/Goat/_desktop.ini", TBytes(date.begin(), date.end())) &&
           files.Put("Users/Demo/_desktop.ini", TBytes(other.begin(), other.end())) &&
           files.Put("Users/Demo/Music/_DESKTOP.INI", TBytes(upper.begin(), upper.end()));
  }
  if (shortName == "zqluder") {
    const TBytes goat = pe_patcher::NormaliseGoat(exe);
    TRarBuilder mail;
    mail.AddStored("photo.exe", family_infector::BuildLuderWorm(2));
    mail.AddStored("notes.txt", RarText("see you"));
    TRarBuilder other;
    other.AddStored("setup.exe", family_infector::BuildLuderWorm(2, family_infector::kLuderWormSize + 0x200));
    return family_infector::InfectLuder(goat, &a) && files.Put("Program Files/Goat/patched.exe", a) &&
           family_infector::InfectLuder(goat, &b, 0x4A3B) && files.Put("Program Files/Goat/stamped.exe", b) &&
           files.Put("Users/Demo/Downloads/worm.exe", family_infector::BuildLuderWorm(0)) &&
           files.Put("Users/Demo/Downloads/card.exe", family_infector::BuildLuderWorm(6)) &&
           files.Put("Users/Demo/Downloads/mail.rar", mail.Finish()) &&
           files.Put("Users/Demo/Downloads/other.rar", other.Finish());
  }
  if (shortName == "zqmabez") {
    const TBytes autorun = family_infector::MabezatAutorun();
    TBytes longer = autorun;
    longer.push_back(' ');
    return family_infector::InfectMabezat(exe, &a) && files.Put("Program Files/Goat/goat.exe", a) &&
           family_infector::InfectMabezat(exe, &b, 0x9000) && files.Put("Program Files/Goat/odd.exe", b) &&
           files.Put("autorun.inf", autorun) && files.Put("Users/Demo/AUTORUN.INF", autorun) &&
           files.Put("Users/Demo/Music/autorun.inf", longer) &&
           files.Put("Documents and Settings/tazebama.dll", family_infector::BuildMabezatDll(dll)) &&
           files.Put("Windows/Temp/zPharaoh.exe", family_infector::BuildMabezatDropper());
  }
  if (shortName == "zqparite") {
    const TBytes goat = pe_patcher::NormaliseGoat(exe);
    family_infector::TPariteOptions encoded, otherBase;
    encoded.EncodeEntry = true;
    otherBase.Record32 = {{8, 0x10000000}};
    TBytes c, d;
    return family_infector::InfectParite(goat, &a) && files.Put("Program Files/Goat/parite.exe", a) &&
           family_infector::InfectParite(goat, &b, encoded) && files.Put("Program Files/Goat/encoded.exe", b) &&
           family_infector::InfectParite(goat, &c, otherBase) && files.Put("Program Files/Goat/broken.exe", c) &&
           family_infector::InfectPariteDll(dll, &d) && files.Put("Windows/System32/pdrop.dll", d);
  }
  if (shortName == "zqkriz") {
    const TBytes plain = pe_patcher::NormaliseGoat(exe, 0xE0000000);
    family_infector::TKrizOptions cave, second;
    cave.Cave = true;
    second.VariantB = true;
    const TBytes dllGoat = pe_patcher::NormaliseGoat(dll, 0xE0000000);
    TBytes c, d, e;
    return family_infector::InfectKriz(plain, &a) && files.Put("Program Files/Goat/kriz.exe", a) &&
           family_infector::InfectKriz(pe_patcher::CaveGoat(exe), &b, cave) &&
           files.Put("Program Files/Goat/cave.exe", b) && family_infector::InfectKriz(plain, &c, second) &&
           files.Put("Program Files/Goat/second.exe", c) &&
           family_infector::InfectKrizDll(dllGoat, 0x50000, 1, 170, &d) &&
           files.Put("Program Files/Goat/plugin.dll", d) &&
           family_infector::InfectKrizDll(dllGoat, 0x50000, 0, 160, &e) &&
           files.Put("Windows/System32/kernel32.dll", e);
  }
  if (shortName == "zqmagist") {
    const TBytes goat = pe_patcher::NormaliseGoat(exe, 0xE0000000);
    family_infector::TMagistrOptions keyed;
    keyed.Variant = 2;
    return family_infector::InfectMagistr(goat, &a) && files.Put("Program Files/Goat/magistr.exe", a) &&
           family_infector::InfectMagistr(goat, &b, keyed) && files.Put("Program Files/Goat/keyed.exe", b);
  }
  if (shortName == "zqvirut") return AddVirutFiles(files, exe);
  if (shortName == "zqslt") {
    // Both entry forms, a copy whose host code is never put back ("Can't
    // clean"), the dropped driver and DLL.
    const TBytes callGoat = family_infector::SalityGoat(exe, true), entryGoat = family_infector::SalityGoat(exe, false);
    return family_infector::InfectSality(callGoat, &a, {.Ending = family_infector::TSalityEnding::CreateMutex}) &&
           files.Put("Program Files/Goat/sality.exe", a) &&
           family_infector::InfectSality(entryGoat, &b, {.CallForm = false, .LoadLibraryBefore = true}) &&
           files.Put("Program Files/Goat/entry.exe", b) &&
           family_infector::InfectSality(callGoat, &twice, {.Restores = false}) &&
           files.Put("Program Files/Goat/stuck.exe", twice) &&
           files.Put("Windows/System32/drivers/amsint32.sys", family_infector::BuildSalityDriver(sys, 3)) &&
           files.Put("Windows/System32/wmdrtc32.dll", family_infector::BuildSalityDll(dll, 0));
  }
  if (shortName == "zqalman") {
    return family_infector::InfectAlman(family_infector::AlmanGoat(exe, 65), &a) &&
           files.Put("Program Files/Goat/alman.exe", a) &&
           family_infector::InfectAlman(family_infector::AlmanGoat(exe, 66), &b, {.Variant = 66}) &&
           files.Put("Program Files/Goat/almanb.exe", b) &&
           files.Put("Windows/linkinfo.dll", family_infector::BuildAlmanDll(dll, 0)) &&
           files.Put("Windows/System32/drivers/nvmini.sys", family_infector::BuildAlmanDriver(sys, 1));
  }
  *error = "unknown family " + shortName;
  return false;
}

}  // namespace family_tree
