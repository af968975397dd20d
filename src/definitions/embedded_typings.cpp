// The fixed parts of the typings file: the declarations of the global bindings, the standard
// Math members and the memory API. They describe what the runtime defines itself, so they are
// kept beside the generator rather than read from the definitions.
#include "definitions/internal.h"

namespace kivo::definitions::internal {

// Scripts are checked against ES2020 only: the runtime has no DOM and no Node globals.
const std::string_view kTypingsHead = R"(/// <reference no-default-lib="true" />
/// <reference lib="es2020" />

/** An integer value (a plain number; the brand only documents the intent). */
type int = number & { __int?: never };
/** A floating-point value (a plain number; the brand only documents the intent). */
type float = number & { __float?: never };
/** A point or direction in the game world. */
interface Vector3 {
    x: float;
    y: float;
    z: float;
}

/** Pauses the script for the given milliseconds; 0 gives up the rest of the current frame. */
declare function wait(ms: int): void;
/** A promise resolved after the given milliseconds, for asynchronous scripts. */
declare function asyncWait(ms: int): Promise<void>;
/** Shows the text in the game's help box. */
declare function showTextBox(text: string): void;
/** Writes the values, separated by spaces, to the log as a line of this script. */
declare function log(...values: any[]): void;
/** Calls the script command of that name with the arguments and gives its result. */
declare function native<T = any>(name: string, ...args: any[]): T;
/** Ends this script, logging the reason when one is given. */
declare function exit(reason?: string): never;
/** Calls the listener with each event of that name; returns a function that removes the listener. */
declare function addEventListener<T = any>(event: string, listener: (event: KivoEvent<T>) => void): () => void;
/** Sends an event with the payload (passed through JSON) to the listeners of every running script. */
declare function dispatchEvent(name: string, payload?: any): void;
/** Calls the callback with the arguments once, after the delay in milliseconds; returns the timer's id. */
declare function setTimeout<A extends any[]>(callback: (...args: A) => void, delay?: int, ...args: A): int;
/** Calls the callback with the arguments every delay milliseconds; returns the timer's id. */
declare function setInterval<A extends any[]>(callback: (...args: A) => void, delay?: int, ...args: A): int;
/** Cancels a timeout that has not fired yet. */
declare function clearTimeout(id: int): void;
/** Stops an interval. */
declare function clearInterval(id: int): void;

/** The host the runtime runs in. */
declare const HOST: "re3" | "reVC" | "gta3" | "vc" | "sa" | "gta3_unreal" | "vc_unreal" | "sa_unreal" | "gta_iv" | "bully" | "unknown";
/** Whether the game considers a mission to be running; this script may set it. */
declare var ONMISSION: boolean;
/** A timer of this script counting milliseconds; it may be set. */
declare var TIMERA: int;
/** A second timer of this script counting milliseconds; it may be set. */
declare var TIMERB: int;
/** The folder of this script's file. */
declare const __dirname: string;
/** The path of this script's file. */
declare const __filename: string;

/** A version split into its parts; a part the text lacks is undefined. */
interface Version {
    /** The first number. */
    readonly major: string | undefined;
    /** The second number. */
    readonly minor: string | undefined;
    /** The third number. */
    readonly patch: string | undefined;
    /** The pre-release label, as in "1.0.0-beta". */
    readonly pre: string | undefined;
    /** The build part that follows the numbers or the label. */
    readonly build: string | undefined;
    /** The version as it was written. */
    toString(): string;
}

/** An event passed between scripts, plug-ins and the host. */
interface KivoEvent<T = any> {
    /** The name listeners select events by. */
    name: string;
    /** The payload, decoded from JSON; undefined when the event has none. */
    data: T;
}

/** The runtime itself. */
interface KIVO {
    /** The runtime's version. */
    readonly version: Version;
    /** The version of the command definitions in use. */
    readonly apiVersion: Version;
    /** The host executable's version, when it has one. */
    readonly hostVersion?: Version;
    /** Debugging aids. */
    debug: {
        /** Turns the logging of each command this script calls on or off. */
        trace(flag: boolean): void;
    };
    /** Starts another script; the entries of args become its global variables. */
    runScript(path: string, args?: Record<string, number | string>): void;
    /** The events of the current turn; assigning a list queues its events for every script. */
    lastEvents: KivoEvent[];
}
/** The runtime itself. */
declare const KIVO: KIVO;

/** Texts that replace the game's own texts by key. */
interface FxtStore {
    /** Sets the text of the key, for this script or, with isGlobal, for every script. */
    insert(key: string, value: string, isGlobal?: boolean): void;
    /** Removes the text of the key from this script's texts or, with isGlobal, from the shared ones. */
    delete(key: string, isGlobal?: boolean): void;
}
/** Texts that replace the game's own texts by key. */
declare const FxtStore: FxtStore;
)";

// The members the language's own Math object has; the definitions' Math commands sit beside them.
const std::string_view kMathMembers = R"(    /** Euler's number e, the base of natural logarithms. */
    readonly E: number;
    /** The natural logarithm of 10. */
    readonly LN10: number;
    /** The natural logarithm of 2. */
    readonly LN2: number;
    /** The base-2 logarithm of e. */
    readonly LOG2E: number;
    /** The base-10 logarithm of e. */
    readonly LOG10E: number;
    /** The ratio of a circle's circumference to its diameter. */
    readonly PI: number;
    /** The square root of one half. */
    readonly SQRT1_2: number;
    /** The square root of 2. */
    readonly SQRT2: number;
    /** The absolute value of x. */
    abs(x: number): number;
    /** The arc cosine of x, in radians. */
    acos(x: number): number;
    /** The arc sine of x, in radians. */
    asin(x: number): number;
    /** The arc tangent of x, in radians. */
    atan(x: number): number;
    /** The angle in radians from the positive x axis to the point (x, y). */
    atan2(y: number, x: number): number;
    /** The smallest integer not below x. */
    ceil(x: number): number;
    /** The cosine of x, an angle in radians. */
    cos(x: number): number;
    /** e raised to the power x. */
    exp(x: number): number;
    /** The largest integer not above x. */
    floor(x: number): number;
    /** The natural logarithm of x. */
    log(x: number): number;
    /** The largest of the values. */
    max(...values: number[]): number;
    /** The smallest of the values. */
    min(...values: number[]): number;
    /** x raised to the power y. */
    pow(x: number, y: number): number;
    /** A pseudo-random number from 0 inclusive to 1 exclusive. */
    random(): number;
    /** x rounded to the nearest integer, halves upwards. */
    round(x: number): number;
    /** The sine of x, an angle in radians. */
    sin(x: number): number;
    /** The square root of x. */
    sqrt(x: number): number;
    /** The tangent of x, an angle in radians. */
    tan(x: number): number;
    /** The number of leading zero bits of x as a 32-bit unsigned integer. */
    clz32(x: number): number;
    /** The low 32 bits of the product of x and y, as a signed integer. */
    imul(x: number, y: number): number;
    /** 1 for a positive x, -1 for a negative one, and x itself for zeros and NaN. */
    sign(x: number): number;
    /** The base-10 logarithm of x. */
    log10(x: number): number;
    /** The base-2 logarithm of x. */
    log2(x: number): number;
    /** The natural logarithm of 1 + x, exact for small x. */
    log1p(x: number): number;
    /** e raised to the power x, minus 1, exact for small x. */
    expm1(x: number): number;
    /** The hyperbolic cosine of x. */
    cosh(x: number): number;
    /** The hyperbolic sine of x. */
    sinh(x: number): number;
    /** The hyperbolic tangent of x. */
    tanh(x: number): number;
    /** The inverse hyperbolic cosine of x. */
    acosh(x: number): number;
    /** The inverse hyperbolic sine of x. */
    asinh(x: number): number;
    /** The inverse hyperbolic tangent of x. */
    atanh(x: number): number;
    /** The square root of the sum of the squares of the values. */
    hypot(...values: number[]): number;
    /** The integer part of x, its fraction removed. */
    trunc(x: number): number;
    /** x rounded to the nearest single-precision float. */
    fround(x: number): number;
    /** The cube root of x. */
    cbrt(x: number): number;
)";

// Addresses and sizes are unsigned 32-bit numbers; vp switches the pages' protection off around
// the access. Text arguments of native calls are passed as the address of a zero-terminated copy.
const std::string_view kMemoryMembers = R"(    /** Reads a 32-bit float. */
    ReadFloat(address: int, vp?: boolean): float;
    /** Writes a 32-bit float. */
    WriteFloat(address: int, value: float, vp?: boolean): void;
    /** Reads a signed 8-bit integer. */
    ReadI8(address: int, vp?: boolean): int;
    /** Reads a signed 16-bit integer. */
    ReadI16(address: int, vp?: boolean): int;
    /** Reads a signed 32-bit integer. */
    ReadI32(address: int, vp?: boolean): int;
    /** Reads an unsigned 8-bit integer. */
    ReadU8(address: int, vp?: boolean): int;
    /** Reads an unsigned 16-bit integer. */
    ReadU16(address: int, vp?: boolean): int;
    /** Reads an unsigned 32-bit integer. */
    ReadU32(address: int, vp?: boolean): int;
    /** Writes the low 8 bits of a signed value. */
    WriteI8(address: int, value: int, vp?: boolean): void;
    /** Writes the low 16 bits of a signed value. */
    WriteI16(address: int, value: int, vp?: boolean): void;
    /** Writes a signed 32-bit integer. */
    WriteI32(address: int, value: int, vp?: boolean): void;
    /** Writes an unsigned 8-bit integer. */
    WriteU8(address: int, value: int, vp?: boolean): void;
    /** Writes an unsigned 16-bit integer. */
    WriteU16(address: int, value: int, vp?: boolean): void;
    /** Writes an unsigned 32-bit integer. */
    WriteU32(address: int, value: int, vp?: boolean): void;
    /** Reads the zero-terminated UTF-8 text at the address. */
    ReadUtf8(address: int): string;
    /** Reads the zero-terminated UTF-16 text at the address. */
    ReadUtf16(address: int): string;
    /** Writes the text as UTF-8, without a terminating zero. */
    WriteUtf8(address: int, value: string, vp?: boolean): void;
    /** Writes the text as UTF-16, without a terminating zero. */
    WriteUtf16(address: int, value: string, vp?: boolean): void;
    /** Reads a signed integer of 1, 2, 4 or 8 bytes. */
    Read(address: int, size: int, vp?: boolean): int;
    /** Writes the low size bytes of the value (1, 2, 4 or 8), or fills size bytes with its low byte. */
    Write(address: int, size: int, value: int, vp?: boolean): void;
    /** Reads the bits of a signed 32-bit integer as a 32-bit float. */
    ToFloat(value: int): float;
    /** The bits of the value as a 32-bit float, read as a signed 32-bit integer. */
    FromFloat(value: float): int;
    /** The value reduced to an unsigned 8-bit integer. */
    ToU8(value: int): int;
    /** The value reduced to an unsigned 16-bit integer. */
    ToU16(value: int): int;
    /** The value reduced to an unsigned 32-bit integer. */
    ToU32(value: int): int;
    /** The value reduced to a signed 8-bit integer. */
    ToI8(value: int): int;
    /** The value reduced to a signed 16-bit integer. */
    ToI16(value: int): int;
    /** The value reduced to a signed 32-bit integer. */
    ToI32(value: int): int;
    /** The address of a known symbol of the host, or 0. */
    Translate(symbol: string): int;
    /** Allocates a zero-filled block; it stays until Free is called. */
    Allocate(size: int): int;
    /** Frees a block from Allocate. */
    Free(address: int): void;
    /** The base address of the host's main executable. */
    GetImageBase(): int;
    /** Polls the getter (every interval milliseconds) and calls back when its value changes; a callback returning false ends the watch, as does the returned function. */
    Watch<T>(getter: () => T, callback: (newValue: T, oldValue: T) => boolean | void, options?: int | { interval?: int; matcher?: (a: T, b: T) => boolean }): () => void;
    /** Functions calling native code at an address in a given calling convention. */
    Fn: {
        /** Calls in cdecl; gives the result as a signed 32-bit integer. */
        Cdecl(address: int): (...args: (int | string)[]) => int;
        /** Calls in cdecl; gives the floating-point result. */
        CdeclFloat(address: int): (...args: (int | string)[]) => float;
        /** Calls in cdecl; gives the result as a signed 8-bit integer. */
        CdeclI8(address: int): (...args: (int | string)[]) => int;
        /** Calls in cdecl; gives the result as a signed 16-bit integer. */
        CdeclI16(address: int): (...args: (int | string)[]) => int;
        /** Calls in cdecl; gives the result as a signed 32-bit integer. */
        CdeclI32(address: int): (...args: (int | string)[]) => int;
        /** Calls in cdecl; gives the result as an unsigned 8-bit integer. */
        CdeclU8(address: int): (...args: (int | string)[]) => int;
        /** Calls in cdecl; gives the result as an unsigned 16-bit integer. */
        CdeclU16(address: int): (...args: (int | string)[]) => int;
        /** Calls in cdecl; gives the result as an unsigned 32-bit integer. */
        CdeclU32(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the result as a signed 32-bit integer. */
        Stdcall(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the floating-point result. */
        StdcallFloat(address: int): (...args: (int | string)[]) => float;
        /** Calls in stdcall; gives the result as a signed 8-bit integer. */
        StdcallI8(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the result as a signed 16-bit integer. */
        StdcallI16(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the result as a signed 32-bit integer. */
        StdcallI32(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the result as an unsigned 8-bit integer. */
        StdcallU8(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the result as an unsigned 16-bit integer. */
        StdcallU16(address: int): (...args: (int | string)[]) => int;
        /** Calls in stdcall; gives the result as an unsigned 32-bit integer. */
        StdcallU32(address: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the result as a signed 32-bit integer. */
        Thiscall(address: int, object: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the floating-point result. */
        ThiscallFloat(address: int, object: int): (...args: (int | string)[]) => float;
        /** Calls a method of the object in thiscall; gives the result as a signed 8-bit integer. */
        ThiscallI8(address: int, object: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the result as a signed 16-bit integer. */
        ThiscallI16(address: int, object: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the result as a signed 32-bit integer. */
        ThiscallI32(address: int, object: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the result as an unsigned 8-bit integer. */
        ThiscallU8(address: int, object: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the result as an unsigned 16-bit integer. */
        ThiscallU16(address: int, object: int): (...args: (int | string)[]) => int;
        /** Calls a method of the object in thiscall; gives the result as an unsigned 32-bit integer. */
        ThiscallU32(address: int, object: int): (...args: (int | string)[]) => int;
    };
    /** Calls the function with numParams arguments; pop 0 for stdcall, the argument count for cdecl. */
    CallFunction(address: int, numParams: int, pop: int, ...args: (int | string)[]): void;
    /** Calls the function like CallFunction; gives its result as a signed 32-bit integer. */
    CallFunctionReturn(address: int, numParams: int, pop: int, ...args: (int | string)[]): int;
    /** Calls the function like CallFunction; gives its floating-point result. */
    CallFunctionReturnFloat(address: int, numParams: int, pop: int, ...args: (int | string)[]): float;
    /** Calls the method of the object in thiscall with numParams arguments. */
    CallMethod(address: int, object: int, numParams: int, pop: int, ...args: (int | string)[]): void;
    /** Calls the method like CallMethod; gives its result as a signed 32-bit integer. */
    CallMethodReturn(address: int, object: int, numParams: int, pop: int, ...args: (int | string)[]): int;
    /** Calls the method like CallMethod; gives its floating-point result. */
    CallMethodReturnFloat(address: int, object: int, numParams: int, pop: int, ...args: (int | string)[]): float;
)";

}  // namespace kivo::definitions::internal
