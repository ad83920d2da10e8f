import { describe, expect, it } from "vitest";
import { latestQueue } from "../../src/lib/latest";

// A decoder whose decodes finish when the test says so.
function harness(decoders = 1) {
  const started: number[] = [];
  const pending: { item: number; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const drawn: string[] = [];
  const failed: number[] = [];
  const discarded: string[] = [];
  const q = latestQueue<number, string>({
    decode: (item) =>
      new Promise<string>((resolve, reject) => {
        started.push(item);
        pending.push({ item, resolve, reject });
      }),
    draw: (d) => {
      if (d === "throws") throw new Error("cannot draw");
      drawn.push(d);
    },
    failed: (item) => failed.push(item),
    discard: (d) => discarded.push(d),
  }, decoders);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  // Finishes the oldest decode under way, or the `at`th.
  const finish = async (v?: string, at = 0) => {
    const [p] = pending.splice(at, 1);
    if (v === undefined) p.reject(new Error("bad picture"));
    else p.resolve(v);
    await settle();
  };
  return { q, started, drawn, failed, discarded, finish, settle };
}

describe("latestQueue", () => {
  it("decodes one picture at a time and then only the newest of those that came meanwhile", async () => {
    const h = harness();
    h.q.push(1);
    for (let i = 2; i <= 9; i++) h.q.push(i);
    await h.settle();
    expect(h.started).toEqual([1]);
    await h.finish("p1");
    expect(h.drawn).toEqual(["p1"]);
    expect(h.started).toEqual([1, 9]);
    await h.finish("p9");
    expect(h.drawn).toEqual(["p1", "p9"]);
    await h.settle();
    expect(h.started).toEqual([1, 9]);
  });

  it("keeps drawing while pictures come faster than they decode", async () => {
    const h = harness();
    h.q.push(0);
    for (let i = 1; i <= 5; i++) {
      h.q.push(i * 10);
      h.q.push(i * 10 + 1);
      await h.finish(`p${h.started.at(-1)}`);
    }
    expect(h.drawn).toEqual(["p0", "p11", "p21", "p31", "p41"]);
  });

  it("counts undecodable and undrawable pictures and goes on with the next", async () => {
    const h = harness();
    h.q.push(1);
    h.q.push(2);
    await h.finish();
    h.q.push(3);
    await h.finish("throws");
    await h.finish("p3");
    expect(h.failed).toEqual([1, 2]);
    expect(h.drawn).toEqual(["p3"]);
  });

  it("draws nothing once closed, frees a decode that finishes afterwards and takes no more", async () => {
    const h = harness();
    h.q.push(1);
    h.q.push(2);
    await h.settle();
    h.q.close();
    await h.finish("p1");
    h.q.push(3);
    await h.settle();
    expect(h.drawn).toEqual([]);
    expect(h.discarded).toEqual(["p1"]);
    expect(h.started).toEqual([1]);
  });

  it("with two decoders, decodes two pictures at once and never draws an older one after a newer", async () => {
    const h = harness(2);
    for (let i = 1; i <= 5; i++) h.q.push(i);
    await h.settle();
    expect(h.started).toEqual([1, 2]);
    // The second finishes first: drawn; the first, finishing later, is thrown away.
    await h.finish("p2", 1);
    expect(h.started).toEqual([1, 2, 5]);
    await h.finish("p1");
    expect(h.drawn).toEqual(["p2"]);
    expect(h.discarded).toEqual(["p1"]);
    h.q.push(6);
    await h.settle();
    expect(h.started).toEqual([1, 2, 5, 6]);
    await h.finish("p5");
    await h.finish("p6");
    expect(h.drawn).toEqual(["p2", "p5", "p6"]);
  });
});
