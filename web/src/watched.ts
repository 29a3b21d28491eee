// A value that views and other parts of the window watch: `get` reads it, `subscribe` hears
// every change, and only its owner replaces it (`put`) or announces a change made in place
// (`notify`). The application state, the live session and the team account are each one.

export type Listener<T> = (value: T) => void;

export class Shared<T> {
  private listeners = new Set<Listener<T>>();

  constructor(private value: T) {}

  get(): T { return this.value; }

  // The returned function unsubscribes. Listeners hear changes in the order they subscribed.
  subscribe(listener: Listener<T>): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected put(value: T) {
    this.value = value;
    this.notify();
  }

  protected notify() {
    for (const listener of this.listeners) listener(this.value);
  }
}
