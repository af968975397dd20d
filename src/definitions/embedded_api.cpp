// The fixed parts of the runtime API. They run as a global strict-mode script before the
// bindings are defined, so `asyncWait`, `KIVO`, `log` and the `Memory` natives are only looked
// up when a function runs. Private state lives in closures, out of the scripts' global scope.
#include "definitions/internal.h"

namespace kivo::definitions::internal {

// Holds two JavaScript sources as string constants: events and timers built on asyncWait, and
// helpers added to Memory. Each listener is an async loop that looks through KIVO.lastEvents after
// every asyncWait(0), while dispatchEvent assigns a one-element list there with its payload as
// JSON text. Timers are similar loops, each with an id into a flag list that only grows, so
// clearing an old id can't stop a newer timer. A cleared timer's loop ends when its current wait
// is over. Memory.Watch in the second script needs setInterval and clearInterval from the first
// when a watch is created or removed.
const std::string_view kEventsAndTimersScript = R"js((function () {
    // The script error report, handed over by the runtime while the API is set up, then gone.
    var internal = globalThis.__kivoInternal || {};
    delete globalThis.__kivoInternal;
    var reportError = internal.reportError || function (error) { log(error); };

    globalThis.addEventListener = function addEventListener(event, callback) {
        var listening = true;
        (async function () {
            while (listening) {
                await asyncWait(0);
                if (!listening) break;
                try {
                    // reading may throw (an event whose data is not JSON); the next round retries
                    var events = KIVO.lastEvents;
                    for (var i = 0; i < events.length; i++) {
                        if (events[i].name !== event) continue;
                        try {
                            callback(events[i]);
                        } catch (error) {
                            log("Error in " + event + " listener: " + error);
                        }
                    }
                } catch (error) {
                    log("Error in " + event + " listener: " + error);
                }
            }
        })();
        return function () {
            listening = false;
        };
    };

    globalThis.dispatchEvent = function dispatchEvent(name, payload) {
        try {
            KIVO.lastEvents = [{ name: name, data: JSON.stringify(payload) }];
        } catch (error) {
            log("Error dispatching event: " + error);
        }
    };

    // Timer ids index this list of flags; a cleared or finished timer's flag is false.
    var active = [];

    function start(callback, delay, args, repeat) {
        var id = active.length;
        active.push(true);
        (async function () {
            do {
                await asyncWait(delay);
                if (!active[id]) return;
                try {
                    callback(...args);
                } catch (error) {
                    reportError(error);
                }
            } while (repeat);
            active[id] = false;
        })();
        return id;
    }

    function clear(id) {
        if (Number.isInteger(id) && id >= 0 && id < active.length) active[id] = false;
    }

    globalThis.setTimeout = function setTimeout(callback, delay = 0, ...args) {
        return start(callback, delay, args, false);
    };
    globalThis.setInterval = function setInterval(callback, delay = 0, ...args) {
        return start(callback, delay, args, true);
    };
    globalThis.clearTimeout = function clearTimeout(id) {
        clear(id);
    };
    globalThis.clearInterval = function clearInterval(id) {
        clear(id);
    };
})();
)js";

// Memory.Read gives signed values, so the unsigned readers convert afterwards and the unsigned
// writers convert to signed first: WriteU8 turns 200 into -56, the same byte. In Fn, narrow
// results are masked before conversion, so a raw 0x1FF becomes 255 and then -1 for I8; a null
// converter selects the float natives. Watch reads the getter once at creation, so the callback
// runs only for later changes, and a matcher returning true means unchanged. An interval that is
// negative, NaN or not a number becomes 0. poll walks a copy of the set because callbacks may add
// or remove watches.
const std::string_view kMemoryHelpersScript = R"js(Memory.ReadFloat = function (address, vp = false) {
    return Memory.ToFloat(Memory.Read(address, 4, vp));
};
Memory.WriteFloat = function (address, value, vp = false) {
    Memory.Write(address, 4, Memory.FromFloat(value), vp);
};
Memory.ReadI8 = function (address, vp = false) {
    return Memory.Read(address, 1, vp);
};
Memory.ReadI16 = function (address, vp = false) {
    return Memory.Read(address, 2, vp);
};
Memory.ReadI32 = function (address, vp = false) {
    return Memory.Read(address, 4, vp);
};
Memory.ReadU8 = function (address, vp = false) {
    return Memory.ToU8(Memory.Read(address, 1, vp));
};
Memory.ReadU16 = function (address, vp = false) {
    return Memory.ToU16(Memory.Read(address, 2, vp));
};
Memory.ReadU32 = function (address, vp = false) {
    return Memory.ToU32(Memory.Read(address, 4, vp));
};
Memory.WriteI8 = function (address, value, vp = false) {
    Memory.Write(address, 1, value, vp);
};
Memory.WriteI16 = function (address, value, vp = false) {
    Memory.Write(address, 2, value, vp);
};
Memory.WriteI32 = function (address, value, vp = false) {
    Memory.Write(address, 4, value, vp);
};
Memory.WriteU8 = function (address, value, vp = false) {
    Memory.Write(address, 1, Memory.ToI8(value), vp);
};
Memory.WriteU16 = function (address, value, vp = false) {
    Memory.Write(address, 2, Memory.ToI16(value), vp);
};
Memory.WriteU32 = function (address, value, vp = false) {
    Memory.Write(address, 4, Memory.ToI32(value), vp);
};
Memory.Fn = (function () {
    // Result forms: the suffix of the factory's name and how the raw result is converted.
    var forms = [
        ["", function (value) { return Memory.ToI32(value); }],
        ["Float", null],
        ["I8", function (value) { return Memory.ToI8(value & 255); }],
        ["I16", function (value) { return Memory.ToI16(value & 65535); }],
        ["I32", function (value) { return Memory.ToI32(value); }],
        ["U8", function (value) { return Memory.ToU8(value & 255); }],
        ["U16", function (value) { return Memory.ToU16(value & 65535); }],
        ["U32", function (value) { return Memory.ToU32(value); }],
    ];
    var fn = {};
    forms.forEach(function (form) {
        var suffix = form[0];
        var convert = form[1] || function (value) { return value; };
        var callFunction = form[1] ? "CallFunctionReturn" : "CallFunctionReturnFloat";
        var callMethod = form[1] ? "CallMethodReturn" : "CallMethodReturnFloat";
        // cdecl: the caller pops the arguments; stdcall and thiscall: the callee does
        fn["Cdecl" + suffix] = function (address) {
            return function (...args) {
                return convert(Memory[callFunction](address, args.length, args.length, ...args));
            };
        };
        fn["Stdcall" + suffix] = function (address) {
            return function (...args) {
                return convert(Memory[callFunction](address, args.length, 0, ...args));
            };
        };
        fn["Thiscall" + suffix] = function (address, object) {
            return function (...args) {
                return convert(Memory[callMethod](address, object, args.length, 0, ...args));
            };
        };
    });
    return fn;
})();
Memory.Watch = (function () {
    // One interval timer per interval length, polling every watch of that length.
    var batches = new Map();

    function remove(interval, watch) {
        var batch = batches.get(interval);
        if (!batch || !batch.watches.delete(watch)) return;
        if (batch.watches.size === 0) {
            clearInterval(batch.timer);
            batches.delete(interval);
        }
    }

    function poll(interval, batch) {
        for (var watch of Array.from(batch.watches)) {
            if (!batch.watches.has(watch)) continue;  // removed by an earlier callback
            var value = watch.getter();
            if (watch.matcher(value, watch.value)) continue;
            if (watch.callback(value, watch.value) === false) remove(interval, watch);
            else watch.value = value;
        }
    }

    return function Watch(getter, callback, options) {
        var interval = typeof options === "object" && options !== null ? options.interval : options;
        if (typeof interval !== "number" || !(interval >= 0)) interval = 0;
        var matcher = function (a, b) { return a === b; };
        if (typeof options === "object" && options !== null && typeof options.matcher === "function")
            matcher = options.matcher;
        const watch = { getter: getter, callback: callback, matcher: matcher, value: getter() };
        let batch = batches.get(interval);
        if (!batch) {
            const created = { watches: new Set(), timer: 0 };
            created.timer = setInterval(function () { poll(interval, created); }, interval);
            batches.set(interval, created);
            batch = created;
        }
        batch.watches.add(watch);
        return function () {
            remove(interval, watch);
        };
    };
})();
)js";

}  // namespace kivo::definitions::internal
