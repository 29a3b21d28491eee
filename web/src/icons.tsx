// The interface's line icons: 24-unit grid, 1.6 stroke in the current colour, hidden from
// assistive technology.

const paths: Record<string, string> = {
  collections: 'M4 6h6l2 2h8v10H4z',
  environments: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  mock: 'M5 5h14v14H5zM9 9h6v6H9z',
  history: 'M12 7v5l3 3M4 12a8 8 0 1 0 2.3-5.7M4 4v4h4',
  search: 'M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14M16 16l4 4',
  team: 'M9 11a3 3 0 1 0 0-6a3 3 0 1 0 0 6M3 19c0-3 3-5 6-5s6 2 6 5M16 5a3 3 0 0 1 0 6M18 14c2 .5 3 2.5 3 5',
  spark: 'M12 3l2 6l6 2l-6 2l-2 6l-2-6l-6-2l6-2z',
  run: 'M7 5l12 7l-12 7z',
  console: 'M4 5h16v14H4zM7 10l3 2l-3 2M12 15h5',
  moon: 'M20 14a8 8 0 1 1-10-10a7 7 0 0 0 10 10',
  eye: 'M2 12s4-7 10-7s10 7 10 7s-4 7-10 7S2 12 2 12M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6',
  chevron: 'M9 6l6 6l-6 6',
  plus: 'M12 5v14M5 12h14',
};

export function Icon({ name, size = 16 }: { name: keyof typeof paths; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
         stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={paths[name]} />
    </svg>
  );
}
