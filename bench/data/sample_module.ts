// A mod-sized module for the transpile benchmark: classes, generics, enums, namespaces, async
// code and type-only declarations, as scripts are written.
import type { Vector3 } from "./types";
import { clamp, lerp } from "./math";

export enum Weather {
  Sunny,
  Cloudy,
  Rainy,
  Foggy = 10,
  Stormy,
}

export enum Channel {
  Info = "info",
  Warning = "warning",
  Error = "error",
}

export interface Entity {
  readonly id: number;
  name: string;
  position: Vector3;
  health?: number;
}

export interface Spawner<T extends Entity> {
  spawn(at: Vector3): T;
  despawn(entity: T): void;
}

type Listener<T> = (value: T, previous: T | undefined) => void;
type Keys<T> = { [K in keyof T]: T[K] extends Function ? never : K }[keyof T];

export class Observable<T> {
  private listeners: Listener<T>[] = [];
  private current: T | undefined;

  constructor(initial?: T) {
    this.current = initial;
  }

  get value(): T | undefined {
    return this.current;
  }

  set value(next: T | undefined) {
    const previous = this.current;
    this.current = next;
    if (next !== undefined) {
      for (const listener of this.listeners) listener(next, previous);
    }
  }

  subscribe(listener: Listener<T>): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((other) => other !== listener);
    };
  }
}

export abstract class Component<TState extends object = {}> {
  protected state: TState;
  private static nextId = 1;
  readonly id: number;

  constructor(protected readonly owner: Entity, initial: TState) {
    this.state = { ...initial };
    this.id = Component.nextId++;
  }

  abstract update(delta: number): void;

  setState(patch: Partial<TState>): void {
    this.state = { ...this.state, ...patch };
  }
}

export class HealthComponent extends Component<{ health: number; regen: number }> {
  constructor(owner: Entity, private readonly maximum: number = 100) {
    super(owner, { health: maximum, regen: 1 });
  }

  update(delta: number): void {
    const next = clamp(this.state.health + this.state.regen * delta, 0, this.maximum);
    this.setState({ health: next });
  }

  damage(amount: number): boolean {
    this.setState({ health: Math.max(0, this.state.health - amount) });
    return this.state.health === 0;
  }
}

export class MoverComponent extends Component<{ from: Vector3; to: Vector3; t: number }> {
  constructor(owner: Entity, to: Vector3, private speed = 0.5) {
    super(owner, { from: owner.position, to, t: 0 });
  }

  update(delta: number): void {
    const t = Math.min(1, this.state.t + delta * this.speed);
    const { from, to } = this.state;
    this.owner.position = {
      x: lerp(from.x, to.x, t),
      y: lerp(from.y, to.y, t),
      z: lerp(from.z, to.z, t),
    };
    this.setState({ t });
  }
}

export namespace Registry {
  const entries = new Map<number, Entity>();
  export let count = 0;

  export function add<T extends Entity>(entity: T): T {
    entries.set(entity.id, entity);
    count = entries.size;
    return entity;
  }

  export function remove(id: number): boolean {
    const removed = entries.delete(id);
    count = entries.size;
    return removed;
  }

  export function find(predicate: (entity: Entity) => boolean): Entity | undefined {
    for (const entity of entries.values()) {
      if (predicate(entity)) return entity;
    }
    return undefined;
  }

  export namespace Query {
    export function near(point: Vector3, radius: number): Entity[] {
      const result: Entity[] = [];
      for (const entity of entries.values()) {
        const dx = entity.position.x - point.x;
        const dy = entity.position.y - point.y;
        const dz = entity.position.z - point.z;
        if (dx * dx + dy * dy + dz * dz <= radius * radius) result.push(entity);
      }
      return result;
    }

    export function named(name: string): Entity[] {
      return [...entries.values()].filter((entity) => entity.name === name);
    }
  }
}

export class PedSpawner implements Spawner<Entity> {
  private nextId = 1000;
  private readonly spawned = new Set<Entity>();

  constructor(private readonly model: string, private readonly limit = 16) {}

  spawn(at: Vector3): Entity {
    if (this.spawned.size >= this.limit) {
      const oldest = this.spawned.values().next().value as Entity;
      this.despawn(oldest);
    }
    const entity: Entity = { id: this.nextId++, name: this.model, position: at, health: 100 };
    this.spawned.add(entity);
    return Registry.add(entity);
  }

  despawn(entity: Entity): void {
    this.spawned.delete(entity);
    Registry.remove(entity.id);
  }

  get active(): number {
    return this.spawned.size;
  }
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function retry<T>(attempts: number, action: () => Promise<T>): Promise<T> {
  let lastError: unknown;
  for (let attempt = 0; attempt < attempts; attempt++) {
    try {
      return await action();
    } catch (error) {
      lastError = error;
      await delay(50 * (attempt + 1));
    }
  }
  throw lastError instanceof Error ? lastError : new Error(String(lastError));
}

export class WeatherCycle {
  private index = 0;
  private readonly order: readonly Weather[] = [Weather.Sunny, Weather.Cloudy, Weather.Rainy, Weather.Stormy];
  readonly changes = new Observable<Weather>(Weather.Sunny);

  advance(): Weather {
    this.index = (this.index + 1) % this.order.length;
    const next = this.order[this.index] ?? Weather.Sunny;
    this.changes.value = next;
    return next;
  }

  describe(weather: Weather = this.changes.value ?? Weather.Sunny): string {
    switch (weather) {
      case Weather.Sunny:
        return "clear skies";
      case Weather.Cloudy:
        return "overcast";
      case Weather.Rainy:
        return "rain";
      case Weather.Foggy:
        return "fog";
      default:
        return `weather ${Weather[weather]}`;
    }
  }
}

export class Logger {
  private readonly lines: Array<{ channel: Channel; text: string }> = [];

  write(channel: Channel, ...parts: unknown[]): void {
    const text = parts.map((part) => (typeof part === "object" ? JSON.stringify(part) : String(part))).join(" ");
    this.lines.push({ channel, text });
  }

  drain(filter?: Channel): string[] {
    const taken = this.lines.filter((line) => filter === undefined || line.channel === filter);
    this.lines.length = 0;
    return taken.map(({ channel, text }) => `[${channel}] ${text}`);
  }
}

export function pick<T extends object, K extends Keys<T>>(source: T, ...keys: K[]): Pick<T, K> {
  const result = {} as Pick<T, K>;
  for (const key of keys) result[key] = source[key];
  return result;
}

export function groupBy<T, K extends PropertyKey>(items: Iterable<T>, key: (item: T) => K): Record<K, T[]> {
  const groups = {} as Record<K, T[]>;
  for (const item of items) {
    const group = key(item);
    (groups[group] ??= []).push(item);
  }
  return groups;
}

export async function* ticks(count: number, interval: number): AsyncGenerator<number, void, undefined> {
  for (let i = 0; i < count; i++) {
    await delay(interval);
    yield i;
  }
}

declare global {
  interface Globals {
    weather: WeatherCycle;
  }
}

const logger = new Logger();
const cycle = new WeatherCycle();
cycle.changes.subscribe((weather, previous) => {
  logger.write(Channel.Info, "weather changed", previous === undefined ? "?" : Weather[previous], "->", Weather[weather]);
});

export async function main(): Promise<void> {
  const spawner = new PedSpawner("male01", 4);
  const origin: Vector3 = { x: 0, y: 0, z: 0 };
  const peds = Array.from({ length: 6 }, (_, i) => spawner.spawn({ x: i * 2, y: 0, z: 0 }));
  const health = new HealthComponent(peds[0]!, 150);
  const mover = new MoverComponent(peds[1]!, { x: 10, y: 10, z: 0 });
  for await (const tick of ticks(3, 10)) {
    health.update(0.016);
    mover.update(0.016);
    if (tick % 2 === 0) cycle.advance();
  }
  const nearby = Registry.Query.near(origin, 5);
  logger.write(Channel.Info, "nearby", nearby.length, "active", spawner.active);
  const grouped = groupBy(peds, (ped) => (ped.position.x > 4 ? "far" : "near"));
  logger.write(Channel.Warning, pick({ a: 1, b: "two", c: () => 3 }, "a", "b"), Object.keys(grouped));
  await retry(2, async () => cycle.describe());
}
