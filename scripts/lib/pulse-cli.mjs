// Command-line front end of pulse.mjs for tests written in other languages. The server comes from
// the environment (PULSE_SERVER).
//
//   node scripts/lib/pulse-cli.mjs plug '{"name": "usb_mic", "bus": "usb", "toneHz": 440}'
//   node scripts/lib/pulse-cli.mjs tone '{"toneHz": 1000, "amplitude": 0.25}'
//
// Each prints "ready <name>" once the device or tone is live, then keeps it until its standard
// input closes (or SIGTERM / SIGINT), undoes everything and exits 0. Unplugging prints
// "unplugging <ns>" (the monotonic clock in nanoseconds) just before the source is unloaded.
// Failures print "error <message>" and exit 1.
import { plugMic, playTone } from './pulse.mjs';

const [command, json = '{}'] = process.argv.slice(2);

function waitForEnd() {
  return new Promise((resolve) => {
    process.stdin.on('end', resolve);
    process.stdin.on('close', resolve);
    process.stdin.on('error', resolve);
    process.stdin.resume();
    process.once('SIGTERM', resolve);
    process.once('SIGINT', resolve);
  });
}

try {
  const options = JSON.parse(json);
  if (command === 'plug') {
    const mic = await plugMic(options);
    process.stdout.write(`ready ${mic.sourceName}\n`);
    await waitForEnd();
    await mic.unplug({
      beforeSourceUnload: () => process.stdout.write(`unplugging ${process.hrtime.bigint()}\n`),
    });
  } else if (command === 'tone') {
    const tone = await playTone(options);
    process.stdout.write('ready tone\n');
    await waitForEnd();
    await tone.stop();
  } else {
    throw new Error(`unknown command ${command} (plug or tone)`);
  }
  process.exit(0);
} catch (err) {
  process.stdout.write(`error ${String(err.message ?? err).replace(/\n/g, ' ')}\n`);
  process.exit(1);
}
