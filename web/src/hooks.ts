// Hooks of the views: reading a shared value, which draws the view again whenever the value
// changes, and watching an element's size.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { Shared } from './watched';

export function useShared<T>(shared: Shared<T>): T {
  const [value, setValue] = useState(shared.get());
  useEffect(() => {
    // A change between the first draw and this effect would otherwise go unheard.
    setValue(shared.get());
    return shared.subscribe(setValue);
  }, [shared]);
  return value;
}

// A ref that calls `resized` with its element when the element appears and whenever its size
// changes afterwards. The size is read after the page's own layout: reading it while a view
// draws would make the browser lay out the whole page there and then, on every draw.
export function useResized<T extends HTMLElement>(resized: (element: T) => void): (element: T | null) => void {
  const latest = useRef(resized);
  latest.current = resized;
  const watching = useRef<ResizeObserver | null>(null);
  return useCallback((element: T | null) => {
    watching.current?.disconnect();
    watching.current = null;
    if (!element) return;
    watching.current = new ResizeObserver(() => latest.current(element));
    watching.current.observe(element);
  }, []);
}
