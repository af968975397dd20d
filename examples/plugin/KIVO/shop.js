// Uses Example.kivo (examples/plugin): its loader, its commands and its frame counter.
// The *.kv import goes through the plug-in's loader: the file's entries as an object.
import prices from "./prices.kv";

// A command with three arguments and two results: an object with the results' names.
const { total, receipt } = Example.FormatPrice(3, Number(prices.apple), "apple");
log(receipt, total);

// A handler that returns -1 makes the call throw.
try {
  Example.FormatPrice(-1, Number(prices.pear), "pear");
} catch (e) {
  log(e.message);
}

// A condition returns true or false. The plug-in counts frames before the scripts run.
log("frame 1000000 reached:", Example.IsFrameReached(1000000));
while (!Example.IsFrameReached(10)) wait(0);
log("frames so far:", Example.GetFrameCount());
