// Entry of the browser bundle: installs the fake as the page's shell bridge.
import { createFakeBackend, type FakeBackend, type FakeConfig } from "./fakeBackend";

declare global {
  interface Window {
    __VZR_FAKE__?: FakeBackend;
    __vzrInstallFake?: (config: FakeConfig) => void;
  }
}

window.__vzrInstallFake = (config: FakeConfig) => {
  const fake = createFakeBackend(config);
  window.__VZR_FAKE__ = fake;
  window.__VZR_SHELL__ = fake.shell;
};
