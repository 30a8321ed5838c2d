// Time of the credential store's calls on a private gnome-keyring, as the host sees them (one
// synchronous call, measured inside the host process): save (add / update), load, delete, a
// locked keyring's refusal, and a session bus without a Secret Service. Reports medians and 90th
// percentiles; it checks nothing.
//   node native/orvix-mac-keychain/bench/keychain_bench.mjs [rounds, default 30]
import { startBus } from '../../../scripts/lib/dbus.mjs';
import { startKeyring } from '../../../scripts/lib/keyring.mjs';
import { startHost } from '../fixtures/host-client.mjs';

const rounds = Number(process.argv[2] ?? 30);
const env = (address) => {
  const e = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  delete e.ORVIX_SIM_DESKTOP;
  return e;
};
const stats = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(2)} ms, p90 ${at(0.9).toFixed(2)} ms (${times.length} calls)`;
};

async function timeCalls(host, calls) {
  const times = {};
  for (let i = 0; i < rounds; i++) {
    for (const [label, call] of calls) {
      const answer = await host.call(...call);
      (times[label] ??= []).push(answer.ms);
    }
  }
  return times;
}

const keyring = await startKeyring();
try {
  const host = await startHost(env(keyring.bus.address));
  const first = await host.call('loadToken');
  console.log(`first call (connects, opens an encrypted session): ${first.ms.toFixed(2)} ms`);
  const times = await timeCalls(host, [
    ['saveToken (add)', ['saveToken', 'bench-token-value-0123456789abcdef']],
    ['saveToken (update)', ['saveToken', 'bench-token-value-fedcba9876543210']],
    ['loadToken', ['loadToken']],
    ['clearToken', ['clearToken']],
    ['loadToken (nothing stored)', ['loadToken']],
  ]);
  await host.call('saveToken', 'kept');
  await keyring.lock();
  Object.assign(times, await timeCalls(host, [['loadToken (locked keyring, refused)', ['loadToken']]]));
  await keyring.unlock();
  await host.close();
  for (const [label, t] of Object.entries(times)) console.log(`${label}: ${stats(t)}`);
} finally {
  await keyring.stop();
}

const bus = await startBus();
try {
  const times = [];
  for (let i = 0; i < Math.min(rounds, 10); i++) {
    const host = await startHost(env(bus.address));
    times.push((await host.call('loadToken')).ms);
    await host.close();
  }
  console.log(`loadToken (no Secret Service, first call of a process): ${stats(times)}`);
} finally {
  await bus.stop();
}
