// Reading a shared value from a view: the view draws again whenever the value changes.

import { useEffect, useState } from 'preact/hooks';
import type { Shared } from './shared';

export function useShared<T>(shared: Shared<T>): T {
  const [value, setValue] = useState(shared.get());
  useEffect(() => {
    // A change between the first draw and this effect would otherwise go unheard.
    setValue(shared.get());
    return shared.subscribe(setValue);
  }, [shared]);
  return value;
}
