import { createFakeBackend, type FakeConfig } from "../fake/fakeBackend";
import { createAppStore } from "../../src/store/appStore";

export function installFake(config?: FakeConfig) {
  const fake = createFakeBackend(config);
  (globalThis as { window?: unknown }).window = { __VZR_SHELL__: fake.shell };
  return fake;
}

export function setup(config?: FakeConfig) {
  const fake = installFake(config);
  const app = createAppStore();
  return { fake, app, store: app.store, get: () => app.store.getState() };
}

// Lets queued promise callbacks and zero-delay timers run.
export const settle = () => new Promise((r) => setTimeout(r, 0));

export const FP_HOST = "a1b2:c3d4:e5f6:0718:293a:4b5c:6d7e:8f90";
export const FP_OTHER = "ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888";
