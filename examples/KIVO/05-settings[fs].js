// Plug-ins add commands and file types. Parvin reads and writes INI files (the "fs" in this
// file's name grants the file access); Tessel lets a script import a text file as its lines.
import tips from "./lib/tips.txt";

const file = "KIVO/settings.ini";
const runs = IniFile.ReadInt(file, "example", "runs") ?? 0;  // undefined: not there yet
IniFile.WriteInt(runs + 1, file, "example", "runs");
IniFile.WriteFloat(0.5, file, "example", "volume");
IniFile.WriteString("modder", file, "example", "player");
log("run", runs + 1, "volume", IniFile.ReadFloat(file, "example", "volume"),
    "player", IniFile.ReadString(file, "example", "player"));
log("tip of the day:", tips[runs % tips.length]);
