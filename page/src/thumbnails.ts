/**
 * Asks for each file's picture once, never more than `limit` at a time, in the order the
 * pictures were wanted. A path no longer listed when its turn comes is passed over, and is
 * asked for again should it be wanted again.
 */
export class ThumbnailRequests {
  private readonly waiting: string[] = [];
  private readonly wanted = new Set<string>();
  private running = 0;

  constructor(
    private readonly limit: number,
    private readonly ask: (path: string) => Promise<string | null>,
    private readonly isListed: (path: string) => boolean,
    private readonly answered: (path: string, dataUrl: string | null) => void,
  ) {}

  want(path: string): void {
    if (this.wanted.has(path)) return;
    this.wanted.add(path);
    this.waiting.push(path);
    this.startNext();
  }

  private startNext(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const path = this.waiting.shift() as string;
      if (!this.isListed(path)) {
        this.wanted.delete(path);
        continue;
      }
      this.running += 1;
      // A failed call keeps the row's icon, as a file without a picture does.
      this.ask(path).then((dataUrl) => this.answered(path, dataUrl), () => this.answered(path, null)).finally(() => {
        this.running -= 1;
        this.startNext();
      });
    }
  }
}

/** Tells when elements first come into view, through one observer for all of them. */
export class FirstSight {
  private readonly shownBy = new Map<Element, () => void>();
  private readonly observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      const shown = this.shownBy.get(entry.target);
      this.stopWatching(entry.target);
      shown?.();
    }
  });

  /** Calls `shown` once `element` comes into view; returns the function that stops watching it. */
  watch(element: Element, shown: () => void): () => void {
    this.shownBy.set(element, shown);
    this.observer.observe(element);
    return () => this.stopWatching(element);
  }

  private stopWatching(element: Element): void {
    this.shownBy.delete(element);
    this.observer.unobserve(element);
  }
}
