// A script using the declarations the way scripts do; the expected errors fail the check when
// the typings grow too loose (any) to catch mistakes.
import { KeyCode, PedType, WeaponType } from "./.config/enums";

const car = Car.Create(90, 0, 0, 10).setHeading(90);
if (car.isHealthGreater(500)) log("healthy");
const { x, y, z } = car.getCoordinates();
const boat: Boat = Boat.Create(120, x, y, z).anchor(true);
const hero = Char.Create(PedType.CivMale, 7, x, y, z);
hero.giveWeapon(WeaponType.Pistol, 30);
// enum members are numbers, not null
const aimKey: number = KeyCode.B;
log(aimKey);
// @ts-expect-error a car is no player
const wrong: Player = Car.Create(90, 0, 0, 0);
// @ts-expect-error no such method
car.fly();

const stop = addEventListener<{ score: int }>("score", (e) => log(e.name, e.data.score));
dispatchEvent("score", { score: 1 });
stop();
const timeout = setTimeout((text: string) => log(text), 100, "later");
clearTimeout(timeout);
clearInterval(setInterval(() => log(TIMERA, TIMERB), 1000));
await asyncWait(10);
wait(0);

const base: int = Memory.GetImageBase();
const value: int = Memory.ReadI32(base + 0x100);
Memory.WriteFloat(base, Memory.ReadFloat(base) * 2);
const call = Memory.Fn.Cdecl(0x401000);
log(call(1, value, "text"), Memory.Fn.ThiscallFloat(0x401000, base)());
const unwatch = Memory.Watch(() => Memory.ReadU8(base), (now, old) => now > old, { interval: 9 });
unwatch();

log(KIVO.version.major, KIVO.apiVersion.toString(), KIVO.hostVersion?.minor, __filename);
KIVO.debug.trace(true);
FxtStore.insert("KEY", "text", true);
const label = native<string>("GET_TEXT", Math.floor(Math.random() * 9), Math.RandomIntInRange(0, 1));
showTextBox(label);
if (HOST === "gta3" && ONMISSION) exit("done");
